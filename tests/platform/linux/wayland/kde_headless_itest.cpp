// The RemoteDesktop path on a real KDE Plasma compositor: KWin on its virtual back end
// (software OpenGL) with the KDE portal back end, which approves a RemoteDesktop
// session without a dialog. Everything from the portal calls on is ours: the session
// that carries picture and input, the PipeWire stream of KWin's screencast, and input
// received by wev. Each test runs its own KDE session (kde-session.sh).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "Quorvel_Companion/streaming/screen_streamer.h"
#include "kit/log/log.h"
#include "platform/fake/memory_user_defaults.h"
#include "platform/linux/display_id.h"
#include "platform/linux/wayland/desktop_settings.h"
#include "platform/linux/wayland/kde_keyboard_layout.h"
#include "platform/linux/wayland/portal_access.h"
#include "platform/linux/wayland/wayland_event_services.h"
#include "platform/linux/wayland/wayland_screen_capture.h"
#include "tests/platform/linux/wayland/launched_session.h"
#include "tests/platform/linux/wayland/portal_streaming.h"
#include "tests/platform/linux/wayland/wev_client.h"
#include "tests/support/command_output.h"
#include "tests/support/h264_annexb.h"
#include "tests/support/recording_log.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// A command's standard output.
std::string output(const std::string& command) {
    return test::run(command + " 2>/dev/null");
}

class KdeHeadlessIntegration : public ::testing::Test {
protected:
    explicit KdeHeadlessIntegration(const std::string& layouts = "") : session_("kde-session.sh", layouts) {}

    void SetUp() override {
        QUORVEL_REQUIRE_SESSION(session_, "KDE Plasma headless session");
        access_ = test::portalAccess(defaults_, true);
    }
    void TearDown() override {
        if (streamer_) {
            streamer_->stop();
            streamer_->queue().sync([] {});
        }
    }

    // Starts streaming the only monitor, as a phone's session does.
    DisplayInfo startStreaming() {
        capture_ = std::make_shared<WaylandScreenCapture>(access_);
        streamer_ =
            test::recordingStreamer(capture_, packets_, [this](const std::optional<std::string>& error) {
                std::lock_guard l(stopLock_);
                stops_.push_back(error.value_or(""));
            });
        return streamer_->start(capture_->mainDisplayID());
    }

    // wev, mapped and with the keyboard focus.
    std::unique_ptr<test::Wev> startWev() {
        auto wev = std::make_unique<test::Wev>(session_.dir());
        EXPECT_TRUE(wev->waitForWindow(10s)) << wev->text();
        return wev;
    }

    test::LaunchedSession session_;
    std::shared_ptr<MemoryUserDefaults> defaults_ = std::make_shared<MemoryUserDefaults>();
    std::shared_ptr<PortalAccess> access_;
    std::shared_ptr<WaylandScreenCapture> capture_;
    std::shared_ptr<ScreenStreamer> streamer_;
    test::PacketRecorder packets_;
    std::mutex stopLock_;
    std::vector<std::string> stops_;
};

// What a session of KWin 5.27's virtual back end can show: the portal session, the
// display it describes, and a PipeWire stream that KWin and our consumer negotiate up
// to streaming. KWin then sends no buffer from this output (only when an embedded
// cursor moves, and then an empty one), so the picture cannot be checked here; a
// still screen must stay quiet and the stream must not end.
TEST_F(KdeHeadlessIntegration, TheScreencastSessionOpensWithoutADialogAndItsStreamNegotiates) {
    // What the capture logs: it names the format it agreed on.
    auto logged = std::make_shared<test::RecordingLog>();
    setLogSink(logged);
    struct RestoreLog {
        ~RestoreLog() { setLogSink(nullptr); }
    } restoreLog;

    auto capture = std::make_shared<WaylandScreenCapture>(access_);
    const auto displays = capture->shareableDisplays();
    ASSERT_EQ(displays.size(), 1u);
    EXPECT_EQ(displays[0].bounds, (CaptureRect{0, 0, 1920, 1080}));
    // KWin's virtual output has neither make nor model: it goes by its connector.
    EXPECT_EQ(displays[0].id, displayIdFor("Virtual-0"));
    EXPECT_EQ(capture->screenName(displays[0].id), "Virtual-0");

    const DisplayInfo info = startStreaming();
    EXPECT_EQ(info.pixelWidth, 1920);
    EXPECT_EQ(info.pixelHeight, 1080);
    const auto session = access_->current();
    ASSERT_NE(session, nullptr);
    EXPECT_TRUE(session->isRemoteDesktop());
    EXPECT_EQ(session->devices(), PortalSession::kKeyboard | PortalSession::kPointer);
    ASSERT_EQ(session->streams().size(), 1u);
    EXPECT_EQ(session->streams()[0].sourceType, 1u);
    EXPECT_TRUE(session->streams()[0].hasSize);
    EXPECT_EQ(session->streams()[0].width, 1920);
    EXPECT_EQ(session->streams()[0].height, 1080);
    // Once shared, the display is the portal's stream, with the same bounds.
    const auto shared = capture_->shareableDisplays();
    ASSERT_EQ(shared.size(), 1u);
    EXPECT_EQ(shared[0].id, displays[0].id);
    EXPECT_EQ(shared[0].bounds, displays[0].bounds);
    EXPECT_EQ(capture_->screenName(shared[0].id), "Virtual-0");

    // KWin's stream node and ours are linked and running: the format (BGRA or BGRx,
    // 1920 x 1080, memfd buffers) was agreed on.
    const std::string node = std::to_string(session->streams()[0].node);
    std::string info0;
    for (int i = 0; i < 100; ++i) {
        info0 = output("pw-cli info " + node);
        if (info0.find("state: \"running\"") != std::string::npos) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(info0.find("state: \"running\""), std::string::npos) << info0;
    const std::string links = output("pw-link -l");
    EXPECT_NE(links.find("kwin"), std::string::npos) << links;
    std::string log;
    for (int i = 0; i < 100 && (log = logged->text()).find("stream format") == std::string::npos; ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_NE(log.find("screencast stream format 1920x1080 (shared memory)"), std::string::npos) << log;

    // A still screen sends nothing, and the stream stays up.
    std::this_thread::sleep_for(700ms);
    EXPECT_TRUE(packets_.settle(10ms, 10ms).empty());
    std::lock_guard l(stopLock_);
    EXPECT_TRUE(stops_.empty());
}

// The true screen as KWin composes it (ScreenShot2), as BT.709 video-range luma.
std::optional<Data> trueScreenLuma(const std::filesystem::path& dir, int width, int height) {
    const auto raw = dir / "screen.bgra";
    const std::string size =
        output("/usr/bin/python3 '" QUORVEL_SOURCE_DIR "/tests/platform/linux/wayland/kwin_screenshot.py' '" +
               raw.string() + "'");
    if (size != std::to_string(width) + " " + std::to_string(height) + "\n") return std::nullopt;
    std::ifstream in(raw, std::ios::binary);
    const Data bgra((std::istreambuf_iterator<char>(in)), {});
    if (bgra.size() != std::size_t(width) * std::size_t(height) * 4) return std::nullopt;
    Data luma(std::size_t(width) * std::size_t(height));
    for (std::size_t i = 0; i < luma.size(); ++i) {
        const std::uint8_t* p = &bgra[i * 4];
        luma[i] = std::uint8_t(16.5 + 219.0 * (0.2126 * p[2] + 0.7152 * p[1] + 0.0722 * p[0]) / 255.0);
    }
    return luma;
}

double psnr(const Data& a, const Data& b) {
    double sum = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    const double mse = sum / double(a.size());
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// Whether this is KWin 5.27, whose virtual output sends its PipeWire streams no
// picture: its virtual back end never reports a repainted output, which is when a
// stream records (only a moving embedded cursor makes one, and that one is empty).
bool kwinSendsNoFrames() {
    return output("dpkg-query -W -f '${Version}' kwin-wayland").find(":5.27.") != std::string::npos;
}

// A window appears while the screen is streamed: its picture (wev's checkerboard on
// KWin's black) survives capture, x264 and decoding, as KWin's own screenshot shows
// it; then a still screen sends nothing.
TEST_F(KdeHeadlessIntegration, ThePictureSurvivesCaptureAndDecodeAndAStillScreenIsQuiet) {
    const DisplayInfo info = startStreaming();
    ASSERT_EQ(info.pixelWidth, 1920);
    ASSERT_EQ(info.pixelHeight, 1080);
    const auto wev = startWev();
    // KWin shows the window (its checkerboard is light; the rest of the screen black).
    std::optional<Data> screen;
    const auto drawn = [&] {
        screen = trueScreenLuma(session_.dir(), 1920, 1080);
        if (!screen) return false;
        double sum = 0;  // over 100 x 100 pixels at the centre
        for (int y = 490; y < 590; ++y)
            for (int x = 910; x < 1010; ++x) sum += (*screen)[std::size_t(y) * 1920 + std::size_t(x)];
        return sum / 10000 > 100;
    };
    bool shown = false;
    for (int i = 0; i < 20 && !(shown = drawn()); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(shown) << "KWin's screenshot does not show wev";
    if (!packets_.waitFor(1, 3s) && kwinSendsNoFrames())
        GTEST_SKIP() << "KWin 5.27's virtual output sends no frames to its screencast streams";
    ASSERT_GE(packets_.settle(700ms, 8s).size(), 1u);
    std::this_thread::sleep_for(700ms);
    EXPECT_TRUE(packets_.settle(10ms, 10ms).empty());
    ASSERT_TRUE(drawn());

    const auto keyframe = test::requestedKeyframe(*streamer_, packets_);
    ASSERT_GE(keyframe.size(), 1u);
    EXPECT_TRUE(keyframe[0].isKeyframe);
    const auto video = test::decodeH264(test::annexB(keyframe), session_.dir().string());
    ASSERT_EQ(video.lumaFrames.size(), keyframe.size());
    ASSERT_EQ(video.width, 1920);
    ASSERT_EQ(video.height, 1080);
    const double quality = psnr(video.lumaFrames.back(), *screen);
    EXPECT_GE(quality, 35.0);
    std::printf("PSNR against KWin's screenshot %.1f dB\n", quality);
}

// A RemoteDesktop session of KDE cannot persist: the portal hands out no token, and
// none is kept, so every start asks anew. Without a dialog on KDE, the second session
// of this process opens at once.
TEST_F(KdeHeadlessIntegration, ARemoteDesktopSessionLeavesNoRestoreTokenAndOpensAgain) {
    auto first = access_->open();
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(first->restoreToken().has_value());
    EXPECT_FALSE(access_->canRestore());
    const std::uint32_t node = first->streams().at(0).node;
    first.reset();

    PortalSession::Options options;
    options.remoteDesktop = true;
    options.responseTimeout = 10s;
    const auto second = PortalSession::open(options);
    ASSERT_EQ(second->streams().size(), 1u);
    EXPECT_NE(second->streams()[0].node, node);
}

TEST_F(KdeHeadlessIntegration, PointerKeysAndTextReachAClientThroughTheRemoteDesktopSession) {
    const auto wev = startWev();
    auto events = WaylandEventServices::openPortal(access_);
    ASSERT_NE(events, nullptr);
    // Absolute motion is placed through the stream, which runs as with a phone.
    startStreaming();
    ASSERT_TRUE(events->canPostInput());

    // KWin centres wev's 640 x 480 window (640,300 to 1280,780): a move into it, then
    // a second one must land exactly 100 x 40 pixels further.
    MouseEvent move;
    move.type = MouseEventType::mouseMoved;
    move.location = {800, 400};
    ASSERT_TRUE(events->postMouseEvent(move));
    ASSERT_TRUE(wev->waitFor("wl_pointer] enter", 5s) || wev->waitFor("wl_pointer] motion", 5s))
        << wev->text();
    EXPECT_TRUE(wev->waitFor("x, y: 160.000000, 100.000000")) << wev->text();
    move.location = {900, 440};
    ASSERT_TRUE(events->postMouseEvent(move));
    EXPECT_TRUE(wev->waitFor("x, y: 260.000000, 140.000000")) << wev->text();

    MouseEvent click = move;
    click.type = MouseEventType::leftMouseDown;
    ASSERT_TRUE(events->postMouseEvent(click));
    click.type = MouseEventType::leftMouseUp;
    ASSERT_TRUE(events->postMouseEvent(click));
    EXPECT_TRUE(wev->waitFor("button: 272 (left), state: 1 (pressed)")) << wev->text();
    EXPECT_TRUE(wev->waitFor("button: 272 (left), state: 0 (released)")) << wev->text();

    ASSERT_TRUE(events->hasKeyboardLayout());
    EXPECT_EQ(events->translateKey(0, false), u"a");  // the US layout's A key
    // With one layout KWin offers no layout service: nothing to follow.
    EXPECT_EQ(wayland::kdeActiveLayout(), std::nullopt);
    EXPECT_EQ(wayland::KdeKeyboardLayout().layout(), std::nullopt);
    KeyboardEvent a{0, true, {}};
    a.modifiers.shift = true;
    ASSERT_TRUE(events->postKeyboardEvent(a));
    a.down = false;
    ASSERT_TRUE(events->postKeyboardEvent(a));
    EXPECT_TRUE(wev->waitFor("utf8: 'A'")) << wev->text();
    a.modifiers.shift = false;
    a.down = true;
    ASSERT_TRUE(events->postKeyboardEvent(a));
    a.down = false;
    ASSERT_TRUE(events->postKeyboardEvent(a));
    EXPECT_TRUE(wev->waitFor("utf8: 'a'")) << wev->text();

    // Text, with a shifted character of the layout: each key's press and release in
    // the order sent ("q" then "!", no release before its press).
    ASSERT_TRUE(events->postText(u"q!"));
    EXPECT_TRUE(wev->waitFor("utf8: 'q'")) << wev->text();
    EXPECT_TRUE(wev->waitFor("utf8: '!'")) << wev->text();
    const std::string typed = wev->text();
    EXPECT_LT(typed.find("utf8: 'q'"), typed.find("utf8: '!'")) << typed;
    EXPECT_EQ(typed.find("sym: Q "), std::string::npos) << "a q released while Shift was down:\n" << typed;

    // A character on no key of the layout goes to the portal as a keysym (U+2603,
    // keysym 0x1002603). KDE's portal 5.27 types only keysyms of the keymap in use and
    // logs the others ("Failed to convert keysym into keycode"): the keysym must have
    // reached it, typed or not.
    ASSERT_TRUE(events->postText(u"☃"));
    if (!wev->waitFor("utf8: '☃'", 2s)) {
        const auto log = std::filesystem::path(std::getenv("XDG_RUNTIME_DIR")) / "portal-kde.log";
        std::string portalLog;
        for (int i = 0; i < 100 && portalLog.find("keycode 16786947") == std::string::npos; ++i) {
            std::ifstream in(log);
            portalLog.assign(std::istreambuf_iterator<char>(in), {});
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_NE(portalLog.find("Failed to convert keysym into keycode 16786947"), std::string::npos)
            << portalLog;
    }
}

// The layouts change while the companion runs: KWin's layout service comes with a
// second layout (a new owner of its name, after a reload of kxkbrc), and goes with it.
TEST_F(KdeHeadlessIntegration, TheKeptLayoutFollowsTheLayoutServiceComingAndGoing) {
    wayland::KdeKeyboardLayout kept;
    ASSERT_EQ(kept.layout(), std::nullopt);
    // KWin's configuration is in the session's home (kde-session.sh).
    const std::string config =
        "XDG_CONFIG_HOME=\"$XDG_RUNTIME_DIR/home/.config\" kwriteconfig5 --file kxkbrc ";
    const auto reload = [&](const std::string& layouts) {
        output(config + "--group Layout --key Use true");
        output(config + "--group Layout --key LayoutList " + layouts);
        output("dbus-send --session --type=signal /Layouts org.kde.keyboard.reloadConfig");
    };
    const auto until = [&](std::optional<std::uint32_t> wanted) {
        std::optional<std::uint32_t> seen;
        for (int i = 0; i < 250 && (seen = kept.layout()) != wanted; ++i) std::this_thread::sleep_for(20ms);
        return seen;
    };
    reload("us,de");
    EXPECT_EQ(until(0u), 0u);
    output("busctl --user call org.kde.keyboard /Layouts org.kde.KeyboardLayouts setLayout u 1");
    EXPECT_EQ(kept.layout(), 1u);
    reload("us");
    EXPECT_EQ(until(std::nullopt), std::nullopt);
}

// A two-layout keymap with the second layout active: the keys are those of the
// active group, so "yes" is typed as "yes" on German (whose Y and Z are swapped).
// KWin tells the group in wl_keyboard.modifiers only to the window with the keyboard
// focus, which our connection never has, so on KDE the group comes from KWin's layout
// service (kdeActiveLayout).
class KdeTwoLayoutIntegration : public KdeHeadlessIntegration {
protected:
    KdeTwoLayoutIntegration() : KdeHeadlessIntegration("us,de") {}
};

// KWin's layout service tells the layout in use, and each switch by the next call.
// The kept layout follows KWin's notices: a switch whose call has returned is seen by
// the next read, without asking KWin again.
TEST_F(KdeTwoLayoutIntegration, TheLayoutInUseIsReadFromKWin) {
    wayland::KdeKeyboardLayout kept;
    EXPECT_EQ(wayland::kdeActiveLayout(), 0u);
    EXPECT_EQ(kept.layout(), 0u);
    const auto until = [&](std::uint32_t wanted) {
        for (int i = 0; i < 100 && wayland::kdeActiveLayout() != wanted; ++i)
            std::this_thread::sleep_for(20ms);
        return wayland::kdeActiveLayout();
    };
    output("busctl --user call org.kde.keyboard /Layouts org.kde.KeyboardLayouts setLayout u 1");
    EXPECT_EQ(kept.layout(), 1u);
    EXPECT_EQ(until(1), 1u);
    output("busctl --user call org.kde.keyboard /Layouts org.kde.KeyboardLayouts switchToNextLayout");
    EXPECT_EQ(kept.layout(), 0u);
    EXPECT_EQ(until(0), 0u);
}

// A switch while input runs (KWin's setLayout, which its shortcut calls too) is
// followed by the next text: "y" is typed from the key that gives it on each layout.
TEST_F(KdeTwoLayoutIntegration, TextFollowsALayoutSwitchedWhileInputRuns) {
    const auto wev = startWev();
    auto events = WaylandEventServices::openPortal(access_);
    ASSERT_NE(events, nullptr);
    ASSERT_NO_THROW(access_->open());
    ASSERT_TRUE(events->canPostInput());
    for (const std::uint32_t layout : {0u, 1u, 0u, 1u}) {
        const std::size_t from = wev->text().size();
        ASSERT_NE(output("busctl --user call org.kde.keyboard /Layouts org.kde.KeyboardLayouts setLayout u " +
                         std::to_string(layout))
                      .find("true"),
                  std::string::npos);
        ASSERT_TRUE(events->postText(u"y;"));
        std::string typed;
        for (int i = 0; i < 250 && (typed = wev->text().substr(from)).find("utf8: ';'") == std::string::npos;
             ++i)
            std::this_thread::sleep_for(20ms);
        ASSERT_NE(typed.find("utf8: ';'"), std::string::npos) << "layout " << layout << ":\n" << typed;
        EXPECT_NE(typed.find("utf8: 'y'"), std::string::npos) << "layout " << layout << ":\n" << typed;
        EXPECT_EQ(typed.find("utf8: 'z'"), std::string::npos) << "layout " << layout << ":\n" << typed;
    }
}

TEST_F(KdeTwoLayoutIntegration, TextIsTypedWithTheActiveLayout) {
    const auto wev = startWev();
    auto events = WaylandEventServices::openPortal(access_);
    ASSERT_NE(events, nullptr);
    ASSERT_NO_THROW(access_->open());
    ASSERT_TRUE(events->canPostInput());
    ASSERT_NE(output("busctl --user call org.kde.keyboard /Layouts org.kde.KeyboardLayouts setLayout u 1")
                  .find("true"),
              std::string::npos);
    ASSERT_NE(
        output("busctl --user call org.kde.keyboard /Layouts org.kde.KeyboardLayouts getLayout").find("u 1"),
        std::string::npos);
    ASSERT_TRUE(events->postText(u"yes"));
    ASSERT_TRUE(wev->waitFor("utf8: 's'")) << wev->text();
    const std::string text = wev->text();
    EXPECT_NE(text.find("utf8: 'y'"), std::string::npos) << text;
    EXPECT_EQ(text.find("utf8: 'z'"), std::string::npos) << text;
}

}  // namespace
}  // namespace quorvel
