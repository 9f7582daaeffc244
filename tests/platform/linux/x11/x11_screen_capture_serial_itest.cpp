// Real capture and encoding on the test X server: RandR monitors are defined here, so
// these tests run alone (serial).
#include <gtest/gtest.h>

#include "Quorvel_Companion/streaming/screen_streamer.h"
#include "platform/linux/x11/x11_screen_capture.h"
#include "platform/linux/x264/x264_compression_service.h"
#include "tests/support/h264_annexb.h"
#include "tests/support/packet_recorder.h"
#include "tests/support/services.h"

// X11 last: its macros (None, Bool, Status) clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/linux/display_id.h"
#include "platform/linux/x11/x11_display.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// BT.709 video-range luma of an sRGB colour, as the encoder's input should carry it.
double expectedLuma(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    // Black gives 16 and white 235; pure red gives 16 + 219 * 0.2126, about 62.6.
    return 16.0 + 219.0 * (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255.0;
}

// A pattern with flat colour bars, smooth gradients and (drawn by TestScreen) lines of
// text; `seed` varies it.
struct Pattern {
    int width, height;
    std::vector<std::uint32_t> pixels;  // 0x00RRGGBB
    int seed;
    Pattern(int w, int h, int s) : width(w), height(h), pixels(std::size_t(w) * std::size_t(h)), seed(s) {
        static const std::uint32_t bars[] = {0xFFFFFF, 0xFFFF00, 0x00FFFF, 0x00FF00,
                                             0xFF00FF, 0xFF0000, 0x0000FF, 0x000000};
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                std::uint32_t c;
                if (y < h / 3) {
                    // The seed rotates the bars: with w = 1920 each is 240 pixels wide, and seed 3
                    // puts green (index 3) at the left edge where seed 0 has white.
                    c = bars[(x * 8 / w + s) % 8];
                } else if (y < 2 * h / 3) {
                    // Red rises from left to right and green from top to bottom, both from 0 to
                    // 254 at 1920x1080, because the integer division never quite reaches 255.
                    const std::uint32_t r = std::uint32_t(x * 255 / w),
                                        g = std::uint32_t((y - h / 3) * 255 / (h / 3));
                    // Blue is flat and tells seeds apart in this band too: seed 3 gives 120, seed
                    // 4 gives 160.
                    c = (r << 16) | (g << 8) | std::uint32_t((s * 40) & 0xFF);
                } else {
                    c = 0xF8F8F8;  // paper for the text TestScreen draws on it
                }
                pixels[std::size_t(y) * std::size_t(w) + std::size_t(x)] = c;
            }
        }
    }
    // Reads the current pixels, so once TestScreen::draw has run the result includes the text as
    // the server rendered it.
    double luma(int x, int y) const {
        const std::uint32_t c = pixels[std::size_t(y) * std::size_t(width) + std::size_t(x)];
        return expectedLuma(std::uint8_t(c >> 16), std::uint8_t(c >> 8), std::uint8_t(c));
    }
};

// The X server resets whenever its last client leaves, and refuses connections while it
// does: retry for a moment, and keep one connection open for the whole program.
Display* openDisplay() {
    if (!std::getenv("DISPLAY")) return nullptr;
    // release() hands over the raw connection, so the caller has to close it with XCloseDisplay.
    return x11::openDisplay({}, 2000ms).release();
}

// googletest runs SetUp before the first test and TearDown after the last, so this connection
// spans the gaps between fixtures, when each TestScreen closes its own. It may be null without a
// display.
class KeepServerUp : public ::testing::Environment {
public:
    void SetUp() override { display_ = openDisplay(); }
    void TearDown() override {
        if (display_) XCloseDisplay(display_);
    }

private:
    Display* display_ = nullptr;
};
// Registered during static initialization, before the tests run; googletest takes ownership of the
// object and deletes it.
const auto* const keepServerUp = ::testing::AddGlobalTestEnvironment(new KeepServerUp);

// Owns one X connection and the windows shown on it. The connection may be null, so a test has to
// check display() before it calls anything that draws or moves the pointer.
class TestScreen {
public:
    TestScreen() : display_(openDisplay()) {}
    ~TestScreen() {
        // The windows go while the connection is still open. With a null display none were ever
        // created, so the loop has nothing to do.
        for (Window w : windows_) XDestroyWindow(display_, w);
        if (display_) XCloseDisplay(display_);
    }
    Display* display() const { return display_; }

    // An override-redirect window showing `pattern` at (x, y) of the root window.
    void show(Pattern& pattern, int x, int y) {
        XSetWindowAttributes attributes{};
        // Override-redirect keeps a window manager from moving or framing the window, so the
        // pattern's pixel (0, 0) lands exactly at root (x, y).
        attributes.override_redirect = True;
        attributes.background_pixel = 0;
        const int screen = DefaultScreen(display_);
        Window w = XCreateWindow(display_, RootWindow(display_, screen), x, y, unsigned(pattern.width),
                                 unsigned(pattern.height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                 CWOverrideRedirect | CWBackPixel, &attributes);
        // The window has to be mapped before draw: what is drawn into an unmapped window is lost,
        // and XGetImage fails on a window that is not viewable.
        XMapRaised(display_, w);
        XSync(display_, False);
        std::this_thread::sleep_for(50ms);
        draw(w, pattern);
        // The position in this list is the index redraw takes: the first window shown is 0.
        windows_.push_back(w);
    }

    // Puts the pattern up, writes text over its lower third, and reads the result back
    // into `pattern` as the reference picture.
    void draw(Window w, Pattern& pattern) {
        const int screen = DefaultScreen(display_);
        XImage* image =
            XCreateImage(display_, DefaultVisual(display_, screen), unsigned(DefaultDepth(display_, screen)),
                         ZPixmap, 0, nullptr, unsigned(pattern.width), unsigned(pattern.height), 32, 0);
        // XDestroyImage frees the pixel buffer along with the image, so it has to come from malloc
        // and must not be freed here.
        image->data =
            static_cast<char*>(std::malloc(std::size_t(image->bytes_per_line) * std::size_t(pattern.height)));
        for (int y = 0; y < pattern.height; ++y) {
            for (int x = 0; x < pattern.width; ++x)
                XPutPixel(image, x, y, pattern.pixels[std::size_t(y * pattern.width + x)]);
        }
        GC gc = XCreateGC(display_, w, 0, nullptr);
        XPutImage(display_, w, gc, image, 0, 0, 0, 0, unsigned(pattern.width), unsigned(pattern.height));
        XDestroyImage(image);
        XSetForeground(display_, gc, 0x101010);
        const std::string words = "The quick brown fox jumps over the lazy dog 0123456789 ";
        int line = 0;
        // A page of text: lines 20 pixels apart, up to 200 characters wide.
        for (int y = 2 * pattern.height / 3 + 16; y < pattern.height - 4; y += 20, ++line) {
            std::string text;
            while (text.size() < 200) text += words.substr(std::size_t(line + pattern.seed) % 11);
            text.resize(std::size_t(120 + (line * 37) % 80));
            XDrawString(display_, w, gc, 4, y, text.data(), int(text.size()));
        }
        XFreeGC(display_, gc);
        XSync(display_, False);
        // Which font the server uses and how it draws the glyphs is not known in advance, so the
        // reference is read back from the window instead of computed. This overwrites the caller's
        // pattern, and psnr then compares against what was really on screen.
        XImage* back = XGetImage(display_, w, 0, 0, unsigned(pattern.width), unsigned(pattern.height),
                                 AllPlanes, ZPixmap);
        for (int y = 0; y < pattern.height; ++y) {
            for (int x = 0; x < pattern.width; ++x)
                pattern.pixels[std::size_t(y * pattern.width + x)] =
                    std::uint32_t(XGetPixel(back, x, y) & 0xFFFFFF);
        }
        XDestroyImage(back);
    }

    // Needs an earlier show, since back() on an empty list is undefined; redraw throws for an
    // index that is out of range.
    void redrawLast(Pattern& pattern) { draw(windows_.back(), pattern); }
    void redraw(std::size_t index, Pattern& pattern) { draw(windows_.at(index), pattern); }

    void movePointer(int x, int y) {
        // With no source window the move is unconditional, and with the root as destination x and
        // y are absolute root coordinates.
        XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, x, y);
        XSync(display_, False);
    }

private:
    Display* display_;
    std::vector<Window> windows_;
};

// Two 1920x1080 RandR monitors side by side, the left one primary. They outlive this
// connection (RetainPermanent), so they are deleted explicitly afterwards.
class TwoMonitors {
public:
    // Borrows the connection, which has to stay open until the destructor has deleted the monitors
    // through it.
    explicit TwoMonitors(Display* d) : display_(d) {
        define("QTEST-LEFT", 0, True);
        define("QTEST-RIGHT", 1920, False);
        XSetCloseDownMode(display_, RetainPermanent);
        XSync(display_, False);
    }
    ~TwoMonitors() {
        remove("QTEST-LEFT");
        remove("QTEST-RIGHT");
        // Back to the default mode once the monitors are deleted, so that closing the connection
        // frees its remaining resources instead of leaving them in the server.
        XSetCloseDownMode(display_, DestroyAll);
        XSync(display_, False);
    }

    // Gives a monitor another size (same name, so the same display id). The server
    // refuses to redefine a monitor in place, so it is deleted and defined again with
    // the server grabbed: no other client sees it missing.
    void resize(const char* name, int x, int width, int height, Bool primary) {
        XGrabServer(display_);
        XRRDeleteMonitor(display_, DefaultRootWindow(display_), XInternAtom(display_, name, False));
        define(name, x, primary, width, height);
        XUngrabServer(display_);
        // Xlib buffers requests. Without this round trip the ungrab could wait in the buffer while
        // the other clients, the capture's connection among them, stay blocked.
        XSync(display_, False);
    }

    void remove(const char* name) {
        XRRDeleteMonitor(display_, DefaultRootWindow(display_), XInternAtom(display_, name, False));
        XSync(display_, False);
    }

private:
    void define(const char* name, int x, Bool primary, int width = 1920, int height = 1080) {
        // Zero outputs: the monitor is just a named rectangle of the root window and needs no
        // physical connector.
        XRRMonitorInfo* info = XRRAllocateMonitor(display_, 0);
        info->name = XInternAtom(display_, name, False);
        info->primary = primary;
        info->automatic = False;
        info->x = x;
        info->y = 0;
        info->width = width;
        info->height = height;
        // 508 mm across 1920 pixels is 96 dpi. A resize keeps these millimetres, so only the pixel
        // size changes.
        info->mwidth = 508;
        info->mheight = 286;
        XRRSetMonitor(display_, DefaultRootWindow(display_), info);
        XRRFreeMonitors(info);
    }
    Display* display_;
};

// Waits for a first packet, then until `quiet` passes without one (a still screen is
// refined for a moment, then nothing is sent), and takes them all.
std::vector<VideoPacket> settled(test::PacketRecorder& recorder, std::chrono::milliseconds quiet = 400ms) {
    if (!recorder.waitFor(1, 5s)) return {};
    return recorder.settle(quiet, 40 * quiet);
}

// Compares luma only, over width x height pixels. `decoded` is read with `width` as its row length
// and the pattern with its own, so a smaller picture is compared with the pattern's top left part.
double psnr(const Data& decoded, const Pattern& pattern, int width, int height) {
    double sum = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const double d =
                double(decoded[std::size_t(y) * std::size_t(width) + std::size_t(x)]) - pattern.luma(x, y);
            sum += d * d;
        }
    }
    const double mse = sum / (double(width) * double(height));
    // An error of 2 levels on every pixel gives mse 4 and 10 * log10(65025 / 4), about 42.1 dB, so
    // the 42 dB limit below allows roughly that much. Identical pictures would divide by zero and
    // get 99 instead.
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// Each test passes its own name and so gets its own directory; one left from an earlier run is
// reused and its files are overwritten.
std::string scratchDir(const char* name) {
    const char* root = std::getenv("QUORVEL_TEST_ROOT");
    auto dir = std::filesystem::path(root ? root : "/tmp") / (std::string("streaming-") + name);
    std::filesystem::create_directories(dir);
    return dir.string();
}

class ScreenCaptureIntegration : public ::testing::Test {
protected:
    void SetUp() override {
        QUORVEL_REQUIRE_SERVICE(std::getenv("DISPLAY") != nullptr && screen_.display() != nullptr,
                                "an X display");
        QUORVEL_REQUIRE_SERVICE(std::system("ffmpeg -version >/dev/null 2>&1") == 0, "the ffmpeg command");
        monitors_ = std::make_unique<TwoMonitors>(screen_.display());
        capture_ = std::make_shared<X11ScreenCapture>();
        streamer_ = ScreenStreamer::create(
            capture_, nullptr, std::make_shared<X264CompressionService>(), nullptr,
            [this](VideoPacket p) { recorder_.add(std::move(p)); }, nullptr,
            [this](const std::optional<std::string>& error) {
                std::lock_guard l(stopLock_);
                // A stop without an error is recorded as an empty string, so stops_ grows with
                // every stop, whatever its reason.
                stops_.push_back(error.value_or(""));
                stopped_.notify_all();
            },
            [this](const DisplayInfo& info, const CaptureRect& bounds) {
                std::lock_guard l(stopLock_);
                changes_.emplace_back(info, bounds);
                stopped_.notify_all();
            });
    }
    void TearDown() override {
        // streamer_ is null when SetUp ended early. Otherwise the stream is stopped and its queue
        // drained first, because the callbacks hold `this`; only then do the monitors go, so their
        // removal is not reported to a running stream.
        if (streamer_) {
            streamer_->stop();
            streamer_->queue().sync([] {});
        }
        streamer_.reset();
        monitors_.reset();
    }

    std::uint32_t idOf(const char* outputName) { return displayIdFor(outputName); }

    TestScreen screen_;
    std::unique_ptr<TwoMonitors> monitors_;
    std::shared_ptr<X11ScreenCapture> capture_;
    test::PacketRecorder recorder_;
    std::mutex stopLock_;
    // Signalled for stops and for display changes alike, so a waiter has to check in its predicate
    // which of the two came. stopLock_ guards both lists.
    std::condition_variable stopped_;
    std::vector<std::string> stops_;
    std::vector<std::pair<DisplayInfo, CaptureRect>> changes_;
    std::shared_ptr<ScreenStreamer> streamer_;
};

TEST_F(ScreenCaptureIntegration, TwoMonitorsAreTwoDisplaysWithTheirBounds) {
    const auto displays = capture_->shareableDisplays();
    const CaptureDisplay* left = nullptr;
    const CaptureDisplay* right = nullptr;
    // The server may list further monitors, so the two are looked up by id and not by position.
    for (const auto& d : displays) {
        if (d.id == idOf("QTEST-LEFT")) left = &d;
        if (d.id == idOf("QTEST-RIGHT")) right = &d;
    }
    ASSERT_TRUE(left && right);
    EXPECT_EQ(capture_->mainDisplayID(), left->id);
    EXPECT_EQ(left->bounds, (CaptureRect{0, 0, 1920, 1080}));
    EXPECT_EQ(right->bounds, (CaptureRect{1920, 0, 1920, 1080}));
    EXPECT_EQ(capture_->screenName(right->id), "QTEST-RIGHT");
}

TEST_F(ScreenCaptureIntegration, PatternSurvivesCaptureAndEncoding) {
    Pattern pattern(1920, 1080, 0);
    screen_.show(pattern, 0, 0);
    screen_.movePointer(3800, 1060);  // the cursor stays off the captured monitor

    const DisplayInfo info = streamer_->start(idOf("QTEST-LEFT"));
    EXPECT_EQ(info, (DisplayInfo{"QTEST-LEFT", 1920, 1080}));
    EXPECT_EQ(streamer_->displayBounds(), (CaptureRect{0, 0, 1920, 1080}));

    // A still screen: a keyframe, a few refinement frames of the same picture, then
    // nothing.
    auto packets = settled(recorder_);
    ASSERT_GE(packets.size(), 1u);
    EXPECT_LE(packets.size(), 8u);
    EXPECT_TRUE(packets[0].isKeyframe);
    EXPECT_EQ(packets[0].parameterSets.size(), 2u);
    for (std::size_t i = 1; i < packets.size(); ++i) EXPECT_FALSE(packets[i].isKeyframe);
    const std::size_t still = packets.size();

    // A change on screen gives delta frames.
    Pattern changed(1920, 1080, 3);
    screen_.redrawLast(changed);
    auto more = settled(recorder_);
    ASSERT_GE(more.size(), 1u);
    EXPECT_FALSE(more.back().isKeyframe);
    EXPECT_TRUE(more.back().parameterSets.empty());
    EXPECT_GT(more.back().timestampMicros, packets[0].timestampMicros);
    packets.insert(packets.end(), more.begin(), more.end());

    const auto video = test::decodeH264(test::annexB(packets), scratchDir("pattern"));
    EXPECT_EQ(video.width, 1920);
    EXPECT_EQ(video.height, 1080);
    ASSERT_EQ(video.lumaFrames.size(), packets.size());
    // The keyframe may be coarse; the refined still picture is sharp (text included),
    // and so is the changed one once refined.
    const double first = psnr(video.lumaFrames.front(), pattern, 1920, 1080);
    const double refined = psnr(video.lumaFrames[still - 1], pattern, 1920, 1080);
    const double last = psnr(video.lumaFrames.back(), changed, 1920, 1080);
    EXPECT_GE(first, 25.0);
    EXPECT_GE(refined, 42.0);
    EXPECT_GE(last, 42.0);
    std::printf("PSNR of the keyframe %.1f dB, refined %.1f dB, of the changed picture %.1f dB\n", first,
                refined, last);
}

TEST_F(ScreenCaptureIntegration, KeyframeRequestOnAStillScreenDecodesAlone) {
    Pattern pattern(1920, 1080, 5);
    screen_.show(pattern, 0, 0);
    screen_.movePointer(3800, 1060);
    streamer_->start(idOf("QTEST-LEFT"));
    const auto first = settled(recorder_);
    ASSERT_FALSE(first.empty());

    const std::uint64_t hostBefore = HostClock::system()->nowMicros();
    streamer_->requestKeyframe();
    const auto packets = settled(recorder_);
    ASSERT_GE(packets.size(), 1u);
    EXPECT_TRUE(packets[0].isKeyframe);
    EXPECT_GE(packets[0].timestampMicros, hostBefore);
    EXPECT_GT(packets[0].timestampMicros, first.back().timestampMicros);

    // The keyframe and the refinements after it decode without anything earlier, and
    // end as a sharp picture.
    const auto video = test::decodeH264(test::annexB(packets), scratchDir("keyframe"));
    ASSERT_EQ(video.lumaFrames.size(), packets.size());
    EXPECT_EQ(video.width, 1920);
    EXPECT_GE(psnr(video.lumaFrames.back(), pattern, 1920, 1080), 42.0);
}

TEST_F(ScreenCaptureIntegration, StartOnTheSecondMonitorCapturesOnlyItsRectangle) {
    Pattern leftPattern(1920, 1080, 0), rightPattern(1920, 1080, 4);
    screen_.show(leftPattern, 0, 0);
    screen_.show(rightPattern, 1920, 0);
    screen_.movePointer(10, 1070);

    const DisplayInfo info = streamer_->start(idOf("QTEST-RIGHT"));
    EXPECT_EQ(info, (DisplayInfo{"QTEST-RIGHT", 1920, 1080}));
    EXPECT_EQ(streamer_->displayBounds(), (CaptureRect{1920, 0, 1920, 1080}));
    const auto first = settled(recorder_);
    ASSERT_GE(first.size(), 1u);
    EXPECT_TRUE(first[0].isKeyframe);

    // Changes on the left monitor are not this stream's.
    Pattern leftChanged(1920, 1080, 6);
    screen_.redraw(0, leftChanged);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(recorder_.count(), 0u);

    const auto video = test::decodeH264(test::annexB(first), scratchDir("right"));
    ASSERT_EQ(video.lumaFrames.size(), first.size());
    EXPECT_EQ(video.width, 1920);
    EXPECT_GE(psnr(video.lumaFrames.back(), rightPattern, 1920, 1080), 35.0);
    EXPECT_LT(psnr(video.lumaFrames.back(), leftPattern, 1920, 1080), 20.0);
}

TEST_F(ScreenCaptureIntegration, MonitorThatChangesSizeIsFollowedWithANewSession) {
    Pattern pattern(1920, 1080, 2);
    screen_.show(pattern, 1920, 0);
    screen_.movePointer(10, 1070);
    streamer_->start(idOf("QTEST-RIGHT"));
    ASSERT_FALSE(settled(recorder_).empty());

    monitors_->resize("QTEST-RIGHT", 1920, 1280, 720, False);
    {
        std::unique_lock l(stopLock_);
        ASSERT_TRUE(stopped_.wait_for(l, 5s, [&] { return !changes_.empty() || !stops_.empty(); }));
        EXPECT_TRUE(stops_.empty());
        ASSERT_EQ(changes_.size(), 1u);
        EXPECT_EQ(changes_[0].first, (DisplayInfo{"QTEST-RIGHT", 1280, 720}));
        EXPECT_EQ(changes_[0].second, (CaptureRect{1920, 0, 1280, 720}));
    }
    EXPECT_TRUE(streamer_->isRunning());
    EXPECT_EQ(streamer_->display(), (DisplayInfo{"QTEST-RIGHT", 1280, 720}));

    // The first frame of the new size opens a new session: a keyframe that decodes
    // alone at 1280x720 and shows the monitor's new rectangle.
    const auto packets = settled(recorder_);
    ASSERT_GE(packets.size(), 1u);
    ASSERT_TRUE(packets[0].isKeyframe);
    EXPECT_EQ(packets[0].parameterSets.size(), 2u);
    const auto video = test::decodeH264(test::annexB(packets), scratchDir("resized"));
    ASSERT_EQ(video.lumaFrames.size(), packets.size());
    EXPECT_EQ(video.width, 1280);
    EXPECT_EQ(video.height, 720);
    Pattern crop(1280, 720, 0);
    for (int y = 0; y < 720; ++y) {
        for (int x = 0; x < 1280; ++x)
            crop.pixels[std::size_t(y * 1280 + x)] = pattern.pixels[std::size_t(y * 1920 + x)];
    }
    EXPECT_GE(psnr(video.lumaFrames.back(), crop, 1280, 720), 35.0);
}

TEST_F(ScreenCaptureIntegration, RemovedMonitorEndsTheStreamThroughOnStop) {
    streamer_->start(idOf("QTEST-RIGHT"));
    // The first packet proves that capture is under way before its monitor is taken away.
    ASSERT_TRUE(recorder_.waitFor(1, 5s));
    monitors_->remove("QTEST-RIGHT");
    std::unique_lock l(stopLock_);
    ASSERT_TRUE(stopped_.wait_for(l, 5s, [&] { return !stops_.empty(); }));
    // Comparing the whole list also checks that the stop was reported just once up to here.
    EXPECT_EQ(stops_, (std::vector<std::string>{"The display is no longer available."}));
}

}  // namespace
}  // namespace quorvel
