// The sound path on the real services: a tone played into the default sink comes out
// of the audio packets.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "Quorvel_Companion/streaming/screen_streamer.h"
#include "kit/wire/audio_stream.h"
#include "platform/linux/pulse/pulse_audio_capture.h"
#include "platform/linux/x11/x11_display.h"
#include "platform/linux/x11/x11_screen_capture.h"
#include "platform/linux/x264/x264_compression_service.h"
#include "tests/platform/linux/pulse/tone.h"
#include "tests/support/services.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// The X server resets whenever its last client leaves (another test program ending) and
// refuses connections meanwhile: wait for it, and hold a connection during the test.
struct ServerConnection {
    x11::DisplayHandle display = std::getenv("DISPLAY") ? x11::openDisplay({}, 2000ms) : nullptr;
};

TEST(AudioCaptureIntegration, ToneInTheSinkComesOutOfThePackets) {
    const ServerConnection server;
    QUORVEL_REQUIRE_SERVICE(server.display != nullptr, "an X display");
    QUORVEL_REQUIRE_SERVICE(std::system("pactl info >/dev/null 2>&1") == 0, "a PulseAudio server");

    std::mutex lock;
    std::vector<float> left, right;
    auto streamer = ScreenStreamer::create(
        std::make_shared<X11ScreenCapture>(), std::make_shared<PulseAudioCapture>(),
        std::make_shared<X264CompressionService>(), nullptr, nullptr,
        [&](const Data& packet) {
            EXPECT_EQ(packet.size() % 4, 0u);
            std::vector<float> l(packet.size() / 4), r(packet.size() / 4);
            AudioStream::decode(packet, l.data(), r.data(), std::ptrdiff_t(l.size()));
            std::lock_guard g(lock);
            left.insert(left.end(), l.begin(), l.end());
            right.insert(right.end(), r.begin(), r.end());
        },
        nullptr);
    streamer->setAudio(true);
    streamer->start(std::nullopt);

    const char* root = std::getenv("QUORVEL_TEST_ROOT");
    const std::string wav = (std::filesystem::path(root ? root : "/tmp") / "tone-440.wav").string();
    test::writeTone(wav, 440, 1.0);
    ASSERT_EQ(std::system(("paplay '" + wav + "'").c_str()), 0);
    std::this_thread::sleep_for(200ms);

    // Switched off on the running stream: recording ends.
    streamer->setAudio(false);
    streamer->queue().sync([] {});
    streamer->audioQueue().sync([] {});
    const std::size_t framesWhenOff = [&] {
        std::lock_guard g(lock);
        return left.size();
    }();
    test::writeTone(wav, 440, 0.3);
    ASSERT_EQ(std::system(("paplay '" + wav + "'").c_str()), 0);
    streamer->stop();
    streamer->queue().sync([] {});
    streamer->audioQueue().sync([] {});

    std::lock_guard g(lock);
    EXPECT_EQ(left.size(), framesWhenOff);
    // The loud part: samples above a tenth of the tone's amplitude.
    const float threshold = 0.1f * 12000.0f / 32767.0f;
    std::size_t first = left.size(), last = 0;
    for (std::size_t i = 0; i < left.size(); ++i) {
        if (std::fabs(left[i]) > threshold) {
            first = std::min(first, i);
            last = i;
        }
    }
    ASSERT_LT(first, last) << "no tone in " << left.size() << " frames";
    const double seconds = double(last - first) / 48'000.0;
    EXPECT_GT(seconds, 0.8);
    // Frequency from rising zero crossings over the tone.
    int crossings = 0;
    for (std::size_t i = first + 1; i <= last; ++i) crossings += (left[i - 1] < 0 && left[i] >= 0) ? 1 : 0;
    EXPECT_NEAR(crossings / seconds, 440.0, 5.0);
    for (std::size_t i = first; i <= last; ++i) ASSERT_EQ(left[i], right[i]);
}

}  // namespace
}  // namespace quorvel
