// Real capture on a headless sway through the screencast portal (xdg-desktop-portal-wlr)
// and PipeWire, encoded with x264 and decoded by ffmpeg. Each test runs its own
// private sway session (sway-session.sh), so these tests run beside any other.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "Quorvel_Companion/streaming/screen_streamer.h"
#include "platform/fake/memory_user_defaults.h"
#include "platform/linux/display_id.h"
#include "platform/linux/wayland/portal_access.h"
#include "platform/linux/wayland/wayland_permissions.h"
#include "platform/linux/wayland/wayland_screen_capture.h"
#include "tests/platform/linux/wayland/launched_session.h"
#include "tests/platform/linux/wayland/portal_streaming.h"
#include "tests/support/command_output.h"
#include "tests/support/h264_annexb.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// Colour bars, smooth gradients and fine stripes; `seed` varies it.
struct Pattern {
    int width, height;
    // Rows lie top to bottom with no padding, three bytes a pixel, so pixel (x, y) starts at byte
    // (y * width + x) * 3. The constructor, luma() and the PPM writer all rely on this layout.
    std::vector<std::uint8_t> rgb;
    Pattern(int w, int h, int seed) : width(w), height(h), rgb(std::size_t(w) * std::size_t(h) * 3) {
        static const std::uint32_t bars[] = {0xFFFFFF, 0xFFFF00, 0x00FFFF, 0x00FF00,
                                             0xFF00FF, 0xFF0000, 0x0000FF, 0x000000};
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                std::uint32_t c;
                if (y < h / 3) {
                    // Eight bars of equal width, rotated by the seed: at w = 1920 a bar is 240
                    // pixels wide, so x = 500 falls in bar 2, and seed 1 turns that into entry 3,
                    // green.
                    c = bars[(x * 8 / w + seed) % 8];
                } else if (y < 2 * h / 3) {
                    // Red grows from left to right and green from top to bottom, while blue is
                    // flat and depends on the seed: 40 for seed 1, 160 for seed 4. Two seeds thus
                    // differ over this whole third.
                    c = (std::uint32_t(x * 255 / w) << 16) |
                        (std::uint32_t((y - h / 3) * 255 / (h / 3)) << 8) | std::uint32_t((seed * 40) & 0xFF);
                } else {
                    // Blocks of dark "text" strokes on paper.
                    const bool ink = ((x / 3 + y / 5 + seed) % 7 == 0) && (y % 20 < 12) && (x % 200 < 180);
                    c = ink ? 0x101010 : 0xF8F8F8;
                }
                std::uint8_t* p = &rgb[(std::size_t(y) * std::size_t(w) + std::size_t(x)) * 3];
                p[0] = std::uint8_t(c >> 16);
                p[1] = std::uint8_t(c >> 8);
                p[2] = std::uint8_t(c);
            }
        }
    }
    // The value an encoder using BT.709 weights and limited range gives this pixel: black becomes
    // 16 and white 16 + 219 = 235. psnr() compares it with decoded luma, so a change of matrix or
    // range in the encoder has to be followed here.
    double luma(int x, int y) const {
        const std::uint8_t* p = &rgb[(std::size_t(y) * std::size_t(width) + std::size_t(x)) * 3];
        return 16.0 + 219.0 * (0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2]) / 255.0;
    }
    // Written as PNG (through a PPM and ffmpeg) for swaybg; the path.
    std::string writePng(const std::filesystem::path& dir, const std::string& name) const {
        const auto ppm = dir / (name + ".ppm"), png = dir / (name + ".png");
        std::ofstream out(ppm, std::ios::binary);
        out << "P6\n" << width << " " << height << "\n255\n";
        out.write(reinterpret_cast<const char*>(rgb.data()), std::streamsize(rgb.size()));
        // Closed by hand because ffmpeg opens the file on the next line; the stream's destructor
        // would flush the last bytes too late, at the end of the method.
        out.close();
        test::run("ffmpeg -v error -y -i '" + ppm.string() + "' '" + png.string() + "'");
        return png.string();
    }
};

// Peak signal-to-noise ratio in dB over the luma plane alone, so chroma errors don't show. Expects
// the decoded plane to be at least as large as the pattern, with rows packed at its width. 35 dB
// means a mean squared error of about 20.6, 30 dB one of about 65.
double psnr(const Data& decoded, const Pattern& pattern) {
    double sum = 0;
    for (int y = 0; y < pattern.height; ++y) {
        for (int x = 0; x < pattern.width; ++x) {
            const double d = double(decoded[std::size_t(y) * std::size_t(pattern.width) + std::size_t(x)]) -
                             pattern.luma(x, y);
            sum += d * d;
        }
    }
    const double mse = sum / (double(pattern.width) * double(pattern.height));
    // A perfect match would divide by zero; 99 stands for it and passes every threshold used here.
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// A private sway session with the portal; `launcherArgs` are sway-session.sh's options.
// The streamer records its packets, its stops and the display changes it reports.
class WaylandCaptureIntegration : public ::testing::Test {
protected:
    explicit WaylandCaptureIntegration(const std::string& launcherArgs = "--portal")
        : session_("sway-session.sh", launcherArgs) {}

    void SetUp() override {
        QUORVEL_REQUIRE_SESSION(session_, "headless sway session");
        QUORVEL_REQUIRE_SERVICE(std::system("ffmpeg -version >/dev/null 2>&1") == 0, "the ffmpeg command");
        access_ = test::portalAccess(defaults_, false);
        capture_ = std::make_shared<WaylandScreenCapture>(access_);
        streamer_ = test::recordingStreamer(
            capture_, recorder_,
            [this](const std::optional<std::string>& error) {
                std::lock_guard l(stopLock_);
                stops_.push_back(error.value_or(""));
            },
            [this](const DisplayInfo& info, const CaptureRect& bounds) {
                std::lock_guard l(changeLock_);
                changes_.emplace_back(info, bounds);
                changed_.notify_all();
            });
    }
    void TearDown() override {
        if (streamer_) {
            streamer_->stop();
            streamer_->queue().sync([] {});
        }
        streamer_.reset();
        capture_.reset();
        access_.reset();
    }

    void showBackground(const Pattern& p, const std::string& name) {
        const std::string png = p.writePng(session_.dir(), name);
        test::LaunchedSession::swaymsg("output HEADLESS-1 bg '" + png + "' stretch");
    }
    // Waits for a reported display change to `bounds`.
    bool waitForChangeTo(const CaptureRect& bounds, std::chrono::milliseconds timeout) {
        std::unique_lock l(changeLock_);
        return changed_.wait_for(l, timeout, [&] {
            return std::any_of(changes_.begin(), changes_.end(),
                               [&](const auto& c) { return c.second == bounds; });
        });
    }

    test::LaunchedSession session_;
    std::shared_ptr<MemoryUserDefaults> defaults_ = std::make_shared<MemoryUserDefaults>();
    std::shared_ptr<PortalAccess> access_;
    std::shared_ptr<WaylandScreenCapture> capture_;
    test::PacketRecorder recorder_;
    std::mutex stopLock_;
    std::vector<std::string> stops_;
    std::mutex changeLock_;
    std::condition_variable changed_;
    std::vector<std::pair<DisplayInfo, CaptureRect>> changes_;
    std::shared_ptr<ScreenStreamer> streamer_;
};

TEST_F(WaylandCaptureIntegration, OutputsAreDisplaysWithTheX11Ids) {
    const auto displays = capture_->shareableDisplays();
    ASSERT_EQ(displays.size(), 1u);
    EXPECT_EQ(displays[0].id, displayIdFor("HEADLESS-1"));
    EXPECT_EQ(displays[0].bounds, (CaptureRect{0, 0, 1920, 1080}));
    EXPECT_EQ(displays[0].pointPixelScale, 1.0);
    EXPECT_EQ(capture_->mainDisplayID(), displays[0].id);
    EXPECT_FALSE(capture_->screenName(displays[0].id).value_or("").empty());

    // Once shared, the portal's stream is the same display.
    ASSERT_NO_THROW(access_->open());
    const auto shared = capture_->shareableDisplays();
    ASSERT_EQ(shared.size(), 1u);
    EXPECT_EQ(shared[0], displays[0]);
}

// sway's portal shares without asking: capture is allowed before the first one.
TEST_F(WaylandCaptureIntegration, ScreenRecordingIsAllowedBeforeTheFirstCapture) {
    WaylandPermissions permissions(access_, nullptr);
    EXPECT_TRUE(permissions.hasScreenRecording());
    EXPECT_EQ(access_->current(), nullptr);  // and asking opened nothing
}

TEST_F(WaylandCaptureIntegration, PatternSurvivesCaptureAndAStillScreenSendsNothing) {
    const DisplayInfo info = streamer_->start(displayIdFor("HEADLESS-1"));
    EXPECT_EQ(info.pixelWidth, 1920);
    EXPECT_EQ(info.pixelHeight, 1080);
    ASSERT_TRUE(recorder_.waitFor(1, 10s));
    recorder_.settle(700ms, 8s);

    // A Wayland client (swaybg) draws the pattern: damage brings frames.
    Pattern pattern(1920, 1080, 1);
    showBackground(pattern, "pattern");
    ASSERT_TRUE(recorder_.waitFor(1, 10s));
    auto packets = recorder_.settle(700ms, 8s);
    ASSERT_GE(packets.size(), 1u);

    // A still screen (once the encoder's refinements are done): nothing at all.
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(recorder_.count(), 0u);

    // The keyframe asked for on the still screen is the kept picture: it and the
    // encoder's refinements of it decode with nothing before them.
    const std::uint64_t before = HostClock::system()->nowMicros();
    const auto keyframe = test::requestedKeyframe(*streamer_, recorder_);
    ASSERT_GE(keyframe.size(), 1u);
    EXPECT_TRUE(keyframe[0].isKeyframe);
    EXPECT_GE(keyframe[0].timestampMicros, before);
    const auto video = test::decodeH264(test::annexB(keyframe), session_.dir().string());
    ASSERT_EQ(video.lumaFrames.size(), keyframe.size());
    EXPECT_EQ(video.width, 1920);
    EXPECT_EQ(video.height, 1080);
    const double quality = psnr(video.lumaFrames.back(), pattern);
    EXPECT_GE(quality, 35.0);
    std::printf("PSNR of the re-encoded picture %.1f dB\n", quality);

    // Another picture follows as delta frames.
    Pattern changed(1920, 1080, 4);
    showBackground(changed, "changed");
    ASSERT_TRUE(recorder_.waitFor(1, 10s));
    auto more = recorder_.settle(700ms, 8s);
    ASSERT_GE(more.size(), 1u);
    EXPECT_FALSE(more.back().isKeyframe);
    std::vector<VideoPacket> all = keyframe;
    all.insert(all.end(), more.begin(), more.end());
    const auto both = test::decodeH264(test::annexB(all), session_.dir().string());
    ASSERT_EQ(both.lumaFrames.size(), all.size());
    // Delta frames right after a change of the whole picture are coarser; the kept
    // picture is exact, as a keyframe of it shows.
    EXPECT_GE(psnr(both.lumaFrames.back(), changed), 30.0);
    const auto again = test::requestedKeyframe(*streamer_, recorder_);
    ASSERT_GE(again.size(), 1u);
    EXPECT_TRUE(again[0].isKeyframe);
    const auto fresh = test::decodeH264(test::annexB(again), session_.dir().string());
    ASSERT_EQ(fresh.lumaFrames.size(), again.size());
    EXPECT_GE(psnr(fresh.lumaFrames.back(), changed), 35.0);
    EXPECT_TRUE(stops_.empty());
}

// The portal sends nothing to a consumer that connects to a still screen; the next
// capture of the same monitor takes over the kept stream and starts with its picture.
TEST_F(WaylandCaptureIntegration, ASecondCaptureOfAStillScreenStartsWithThePicture) {
    Pattern pattern(1920, 1080, 2);
    showBackground(pattern, "pattern");
    streamer_->start(displayIdFor("HEADLESS-1"));
    ASSERT_TRUE(recorder_.waitFor(1, 10s));
    recorder_.settle(700ms, 8s);
    streamer_->stop();
    streamer_->queue().sync([] {});

    test::PacketRecorder second;
    auto again = test::recordingStreamer(capture_, second);
    again->start(displayIdFor("HEADLESS-1"));
    ASSERT_TRUE(second.waitFor(1, 3s));
    const auto packets = second.settle(700ms, 8s);
    ASSERT_GE(packets.size(), 1u);
    ASSERT_TRUE(packets[0].isKeyframe);
    const auto video = test::decodeH264(test::annexB(packets), session_.dir().string());
    ASSERT_EQ(video.lumaFrames.size(), packets.size());
    EXPECT_GE(psnr(video.lumaFrames.back(), pattern), 35.0);
    again->stop();
    again->queue().sync([] {});
}

// Two outputs, and the user shares the second (HEADLESS-2, 1280x720 right of the
// first) although the phone chose the first.
class WaylandSharedMonitorIntegration : public WaylandCaptureIntegration {
protected:
    WaylandSharedMonitorIntegration() : WaylandCaptureIntegration("--portal --share-second") {}
};

TEST_F(WaylandSharedMonitorIntegration, TheMonitorTheUserSharedIsTheOneDescribed) {
    ASSERT_EQ(capture_->shareableDisplays().size(), 2u);
    const DisplayInfo info = streamer_->start(displayIdFor("HEADLESS-1"));
    EXPECT_EQ(info.name, capture_->screenName(displayIdFor("HEADLESS-2")));
    EXPECT_EQ(info.pixelWidth, 1280);
    EXPECT_EQ(info.pixelHeight, 720);
    EXPECT_EQ(streamer_->displayBounds(), (CaptureRect{1920, 0, 1280, 720}));
    // The picture is the shared monitor's own, not scaled into the other's size.
    ASSERT_TRUE(recorder_.waitFor(1, 10s));
    const auto packets = recorder_.settle(700ms, 8s);
    ASSERT_GE(packets.size(), 1u);
    const auto video = test::decodeH264(test::annexB({packets[0]}), session_.dir().string());
    EXPECT_EQ(video.width, 1280);
    EXPECT_EQ(video.height, 720);
}

// A monitor moved in the layout keeps its size, so its stream's buffers say
// nothing: the move is reported all the same, with the new place.
TEST_F(WaylandSharedMonitorIntegration, AMonitorMovedInTheLayoutIsFollowed) {
    streamer_->start(displayIdFor("HEADLESS-2"));
    ASSERT_EQ(streamer_->displayBounds(), (CaptureRect{1920, 0, 1280, 720}));
    ASSERT_TRUE(recorder_.waitFor(1, 10s));
    test::LaunchedSession::swaymsg("output HEADLESS-2 position 0 1080");
    const CaptureRect moved{0, 1080, 1280, 720};
    EXPECT_TRUE(waitForChangeTo(moved, 10s));
    EXPECT_EQ(streamer_->displayBounds(), moved);
    ASSERT_TRUE(streamer_->display().has_value());
    EXPECT_EQ(streamer_->display()->pixelWidth, 1280);
}

}  // namespace
}  // namespace quorvel
