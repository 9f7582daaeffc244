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

// Xlib's macros (None, Bool) break gtest's headers, so Xlib comes after them.
// clang-format off
#include <X11/Xlib.h>
// clang-format on

#include "Quorvel_Companion/streaming/screen_streamer.h"
#include "kit/wire/audio_stream.h"
#include "platform/linux/x11/x11_screen_capture.h"
#include "platform/linux/x264/x264_compression_service.h"
#include "tests/support/services.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// A 16-bit stereo WAV file of a sine tone.
void writeTone(const std::string& path, double frequency, double seconds) {
    const std::uint32_t rate = 48'000, frames = std::uint32_t(rate * seconds);
    std::ofstream out(path, std::ios::binary);
    const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    u32(36 + frames * 4);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(2);
    u32(rate);
    u32(rate * 4);
    u16(4);
    u16(16);
    out.write("data", 4);
    u32(frames * 4);
    for (std::uint32_t i = 0; i < frames; ++i) {
        const auto v = std::int16_t(std::lround(12000 * std::sin(2 * M_PI * frequency * i / rate)));
        u16(std::uint16_t(v));
        u16(std::uint16_t(v));
    }
}

// The X server resets whenever its last client leaves (another test program ending) and
// refuses connections meanwhile: wait for it, and hold a connection during the test.
struct ServerConnection {
    Display* display = nullptr;
    ServerConnection() {
        for (int attempt = 0; attempt < 40 && std::getenv("DISPLAY") && !display; ++attempt) {
            display = XOpenDisplay(nullptr);
            if (!display) std::this_thread::sleep_for(50ms);
        }
    }
    ~ServerConnection() {
        if (display) XCloseDisplay(display);
    }
};

TEST(AudioCaptureIntegration, ToneInTheSinkComesOutOfThePackets) {
    const ServerConnection server;
    QUORVEL_REQUIRE_SERVICE(server.display != nullptr, "an X display");
    QUORVEL_REQUIRE_SERVICE(std::system("pactl info >/dev/null 2>&1") == 0, "a PulseAudio server");

    std::mutex lock;
    std::vector<float> left, right;
    auto streamer = ScreenStreamer::create(
        std::make_shared<X11ScreenCapture>(), std::make_shared<X264CompressionService>(), nullptr, nullptr,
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
    writeTone(wav, 440, 1.0);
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
    writeTone(wav, 440, 0.3);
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
