// The RemoteDesktop path on a real GNOME compositor: gnome-shell --headless renders
// in software and offers Mutter's own ScreenCast and RemoteDesktop interfaces, which
// xdg-desktop-portal-gnome forwards the portal calls to. Its dialog cannot be
// approved headlessly, so a small bridge (mutter_portal_bridge.py) serves the portal
// interfaces over Mutter's and approves at once; everything from the portal calls on
// is ours: the PipeWire stream of GNOME's screencast through capture and x264, and
// input through the RemoteDesktop session, received by wev. Each test runs its own
// GNOME session (gnome-session.sh).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include "Quorvel_Companion/streaming/screen_streamer.h"
#include "platform/fake/memory_user_defaults.h"
#include "platform/linux/wayland/gnome_input_sources.h"
#include "platform/linux/wayland/portal_access.h"
#include "platform/linux/wayland/wayland_event_services.h"
#include "platform/linux/wayland/wayland_screen_capture.h"
#include "tests/platform/linux/wayland/launched_session.h"
#include "tests/platform/linux/wayland/portal_streaming.h"
#include "tests/platform/linux/wayland/wev_client.h"
#include "tests/support/command_output.h"
#include "tests/support/h264_annexb.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

class GnomeHeadlessIntegration : public ::testing::Test {
protected:
    void SetUp() override {
        QUORVEL_REQUIRE_SESSION(session_, "GNOME headless session");
        access_ = test::portalAccess(defaults_, true);
    }

    test::ScratchFile log_{"gnome-calls-"};
    test::LaunchedSession session_{"gnome-session.sh", "'" + log_.path + "'"};
    std::shared_ptr<MemoryUserDefaults> defaults_ = std::make_shared<MemoryUserDefaults>();
    std::shared_ptr<PortalAccess> access_;
};

TEST_F(GnomeHeadlessIntegration, GnomesScreencastIsCapturedAndAStillScreenSendsNothing) {
    auto capture = std::make_shared<WaylandScreenCapture>(access_);
    const auto displays = capture->shareableDisplays();
    ASSERT_EQ(displays.size(), 1u);
    EXPECT_EQ(displays[0].bounds, (CaptureRect{0, 0, 1920, 1080}));
    test::PacketRecorder packets;
    auto streamer = test::recordingStreamer(capture, packets);
    const DisplayInfo info = streamer->start(displays[0].id);
    EXPECT_EQ(info.pixelWidth, 1920);
    EXPECT_EQ(info.pixelHeight, 1080);
    // The shell's first pictures (it may still be animating), then quiet.
    auto first = packets.settle(1000ms, 10s);
    ASSERT_GE(first.size(), 1u);
    EXPECT_TRUE(first[0].isKeyframe);
    std::this_thread::sleep_for(700ms);
    EXPECT_TRUE(packets.settle(10ms, 10ms).empty());

    // The shell may redraw something meanwhile (its clock); the first packet after the
    // request is the keyframe, which decodes alone.
    streamer->requestKeyframe();
    const auto keyframe = packets.settle(500ms, 5s);
    ASSERT_GE(keyframe.size(), 1u);
    EXPECT_TRUE(keyframe[0].isKeyframe);
    const auto video = test::decodeH264(test::annexB({keyframe[0]}), session_.dir().string());
    ASSERT_EQ(video.lumaFrames.size(), 1u);
    EXPECT_EQ(video.width, 1920);
    EXPECT_EQ(video.height, 1080);
    streamer->stop();
    streamer->queue().sync([] {});
}

TEST_F(GnomeHeadlessIntegration, PointerAndKeysReachAClientThroughTheRemoteDesktopSession) {
    test::Wev wev(session_.dir());
    ASSERT_TRUE(wev.waitForWindow(10s)) << wev.text();
    auto events = WaylandEventServices::openPortal(access_);
    ASSERT_NE(events, nullptr);
    // As with a phone: the screen is streamed while input comes. Mutter places
    // absolute motion through the stream, which must be running for it.
    auto capture = std::make_shared<WaylandScreenCapture>(access_);
    test::PacketRecorder packets;
    auto streamer = test::recordingStreamer(capture, packets);
    streamer->start(capture->mainDisplayID());
    ASSERT_TRUE(events->canPostInput());
    ASSERT_TRUE(events->hasKeyboardLayout());
    // Nothing is lost at the start: the first click of a fresh shell only seemed lost
    // because the shell starts in its overview, where it leaves the overview;
    // gnome-session.sh closes the overview first.

    // Where wev's 640 x 480 window goes, GNOME decides (centred across, near the top):
    // a move into it, then a second one must land exactly 100 x 40 pixels further.
    MouseEvent move;
    move.type = MouseEventType::mouseMoved;
    move.location = {800, 250};
    ASSERT_TRUE(events->postMouseEvent(move));
    ASSERT_TRUE(wev.waitFor("wl_pointer] enter", 5s) || wev.waitFor("wl_pointer] motion", 5s)) << wev.text();
    std::this_thread::sleep_for(200ms);
    // The last "x, y: X, Y" wev printed.
    const auto lastPosition = [&] {
        const std::string text = wev.text();
        std::pair<double, double> last{-1, -1};
        const std::string key = "x, y: ";
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
            double x = 0, y = 0;
            if (std::sscanf(text.c_str() + at + key.size(), "%lf, %lf", &x, &y) == 2) last = {x, y};
        }
        return last;
    };
    const auto at = lastPosition();
    move.location = {900, 290};
    ASSERT_TRUE(events->postMouseEvent(move));
    std::pair<double, double> moved;
    for (int i = 0; i < 100 && (moved = lastPosition()) == at; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_DOUBLE_EQ(moved.first - at.first, 100.0) << wev.text();
    EXPECT_DOUBLE_EQ(moved.second - at.second, 40.0) << wev.text();

    MouseEvent click = move;
    click.type = MouseEventType::leftMouseDown;
    ASSERT_TRUE(events->postMouseEvent(click));
    click.type = MouseEventType::leftMouseUp;
    ASSERT_TRUE(events->postMouseEvent(click));
    EXPECT_TRUE(wev.waitFor("button: 272 (left), state: 1 (pressed)")) << wev.text();
    EXPECT_TRUE(wev.waitFor("button: 272 (left), state: 0 (released)")) << wev.text();
    // 100 pixels down are two wheel clicks, as on X11 (Mutter sends one at a time).
    ScrollEvent scroll;
    scroll.wheel1 = -100;
    ASSERT_TRUE(events->postScrollEvent(scroll));
    const auto clicks = [&] {
        const std::string text = wev.text(), key = "(vertical), discrete: 1";
        int n = 0;
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) ++n;
        return n;
    };
    for (int i = 0; i < 100 && clicks() < 2; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(clicks(), 2) << wev.text();

    // This seat has no keyboard until the session's virtual keyboard sends its first
    // key: only then do clients get a wl_keyboard, so that key reaches nobody (a seat
    // with a real keyboard has one from the start). A Shift tap gives wev its keyboard.
    KeyboardEvent shift{56, true, {}};
    ASSERT_TRUE(events->postKeyboardEvent(shift));
    shift.down = false;
    ASSERT_TRUE(events->postKeyboardEvent(shift));
    ASSERT_TRUE(wev.waitFor("wl_keyboard] enter", 5s)) << wev.text();

    KeyboardEvent a{0, true, {}};
    a.modifiers.shift = true;
    ASSERT_TRUE(events->postKeyboardEvent(a));
    a.down = false;
    ASSERT_TRUE(events->postKeyboardEvent(a));
    EXPECT_TRUE(wev.waitFor("utf8: 'A'")) << wev.text();
    ASSERT_TRUE(events->postText(u"q☃"));
    EXPECT_TRUE(wev.waitFor("utf8: 'q'")) << wev.text();
    // A character on no key of the layout goes to the portal as a keysym. Mutter 43
    // types only keysyms its keymap has ("No keycode found for keyval"), so this one
    // reaches no client on this GNOME; the call is what this side can do.
    const auto end = std::chrono::steady_clock::now() + 5s;
    std::string calls;
    while (calls.find("NotifyKeyboardKeysym 16786947 0") == std::string::npos &&
           std::chrono::steady_clock::now() < end) {
        std::ifstream in(log_.path);
        calls.assign(std::istreambuf_iterator<char>(in), {});
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_NE(calls.find("NotifyKeyboardKeysym 16786947 1"), std::string::npos) << calls;
    streamer->stop();
    streamer->queue().sync([] {});
}

// GNOME blanks a screen by Mutter's power saving (gsd-power sets PowerSaveMode when
// the session's idle monitor says the user is away) and turns it back on when the
// idle monitor sees the user again: the activity the phone declares must count there.
TEST_F(GnomeHeadlessIntegration, DeclaredActivityCountsAsTheUsersForABlankedScreen) {
    auto events = WaylandEventServices::openPortal(access_);
    ASSERT_NE(events, nullptr);
    ASSERT_NO_THROW(access_->open());
    const std::string config =
        "org.gnome.Mutter.DisplayConfig /org/gnome/Mutter/DisplayConfig org.gnome.Mutter.DisplayConfig";
    test::run("busctl --user set-property " + config + " PowerSaveMode i 3");
    ASSERT_NE(test::run("busctl --user get-property " + config + " PowerSaveMode").find("i 3"),
              std::string::npos);
    const auto idleMillis = [] {
        const std::string reply = test::run(
            "busctl --user call org.gnome.Mutter.IdleMonitor /org/gnome/Mutter/IdleMonitor/Core "
            "org.gnome.Mutter.IdleMonitor GetIdletime");
        unsigned long long ms = 0;
        return std::sscanf(reply.c_str(), "t %llu", &ms) == 1 ? std::optional(ms) : std::nullopt;
    };
    // Idle for a while, as a blanked screen is.
    std::optional<unsigned long long> idle;
    for (int i = 0; i < 250 && (idle = idleMillis()).value_or(0) < 800; ++i)
        std::this_thread::sleep_for(20ms);
    ASSERT_GE(idle.value_or(0), 800u);
    ASSERT_TRUE(events->declareUserActivity());
    for (int i = 0; i < 100 && (idle = idleMillis()).value_or(1000000) >= 800; ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_LT(idle.value_or(1000000), 800u);
}

// A GNOME session whose user set things up before it started: two input sources,
// US and German, with German the one in use (what the shell restores at login), and
// a double-click interval of a quarter second.
class GnomeUserSettingsIntegration : public ::testing::Test {
protected:
    struct SettingsFile : test::ScratchFile {
        explicit SettingsFile(const std::string& text) : ScratchFile("gnome-settings-") {
            std::ofstream(path) << text;
        }
    };

    void SetUp() override {
        QUORVEL_REQUIRE_SESSION(session_, "GNOME headless session");
        access_ = test::portalAccess(defaults_, true);
    }

    // Input through the portal into wev's window, once the seat's keyboard entered it and
    // the keymap came: the key left of U is then German's "z" (fatal failures otherwise).
    void startTypingOnGerman(test::Wev& wev, std::shared_ptr<WaylandEventServices>& events) {
        ASSERT_TRUE(wev.waitForWindow(10s)) << wev.text();
        events = WaylandEventServices::openPortal(access_);
        ASSERT_NE(events, nullptr);
        ASSERT_NO_THROW(access_->open());
        ASSERT_TRUE(events->canPostInput());
        // A Shift tap gives wev, and us, the seat's keyboard and its keymap (see above).
        KeyboardEvent shift{56, true, {}};
        ASSERT_TRUE(events->postKeyboardEvent(shift));
        shift.down = false;
        ASSERT_TRUE(events->postKeyboardEvent(shift));
        ASSERT_TRUE(wev.waitFor("wl_keyboard] enter", 5s)) << wev.text();
        std::optional<std::u16string> name;
        for (int i = 0; i < 250 && (name = events->translateKey(16, false)) != u"z"; ++i)
            std::this_thread::sleep_for(20ms);
        ASSERT_EQ(name, u"z");
    }

    SettingsFile settings_{
        "[org/gnome/desktop/input-sources]\n"
        "sources=[('xkb', 'us'), ('xkb', 'de')]\n"
        "mru-sources=[('xkb', 'de'), ('xkb', 'us')]\n"
        "\n"
        "[org/gnome/desktop/peripherals/mouse]\n"
        "double-click=250\n"};
    test::ScratchFile log_{"gnome-calls-"};
    test::LaunchedSession session_{"gnome-session.sh", "'" + log_.path + "' '" + settings_.path + "'"};
    std::shared_ptr<MemoryUserDefaults> defaults_ = std::make_shared<MemoryUserDefaults>();
    std::shared_ptr<PortalAccess> access_;
};

TEST_F(GnomeUserSettingsIntegration, TextAndKeyNamesFollowTheActiveLayout) {
    test::Wev wev(session_.dir());
    std::shared_ptr<WaylandEventServices> events;
    // The key left of U types "z" on the German layout, and its name says so once
    // the keymap came.
    ASSERT_NO_FATAL_FAILURE(startTypingOnGerman(wev, events));
    ASSERT_TRUE(events->postText(u"yes;"));
    ASSERT_TRUE(wev.waitFor("utf8: ';'")) << wev.text();
    const std::string typed = wev.text();
    EXPECT_NE(typed.find("utf8: 'y'"), std::string::npos) << typed;
    EXPECT_EQ(typed.find("utf8: 'z'"), std::string::npos) << typed;
    EXPECT_NE(typed.find("utf8: 's'"), std::string::npos) << typed;
}

// Another process changes the input sources while the companion runs (as the shell
// does on a switch, or the user in Settings): the kept group follows with no main loop
// running here. These sessions keep GSettings in a key file, whose changes arrive
// through a file monitor, so the group is awaited; dconf's are seen at once.
TEST_F(GnomeUserSettingsIntegration, TheKeptGroupFollowsChangesOfAnotherProcess) {
    auto sources = wayland::GnomeInputSources::open();
    ASSERT_NE(sources, nullptr);
    EXPECT_EQ(sources->group(), 1u);
    const struct {
        const char* key;
        const char* value;
        std::optional<std::uint32_t> group;
    } changes[] = {
        {"mru-sources", "[('xkb', 'us'), ('xkb', 'de')]", 0u},
        {"sources", "[('xkb', 'fr'), ('xkb', 'de'), ('xkb', 'us')]", 2u},
        {"mru-sources", "[('xkb', 'ru')]", std::nullopt},
        {"mru-sources", "[('xkb', 'de')]", 1u},
    };
    for (const auto& change : changes) {
        test::run(std::string("gsettings set org.gnome.desktop.input-sources ") + change.key + " \"" +
                  change.value + "\"");
        std::optional<std::uint32_t> group;
        for (int i = 0; i < 250 && (group = sources->group()) != change.group; ++i)
            std::this_thread::sleep_for(20ms);
        EXPECT_EQ(group, change.group) << change.key << "=" << change.value;
    }
}

// The user reorders the input sources while input runs: the shell compiles a new
// keymap in which German, still in use, is the first group, and the next text is
// typed on it ("y" from the key that gives it on German, not from the US "y" key).
TEST_F(GnomeUserSettingsIntegration, TextFollowsTheSourcesReorderedWhileInputRuns) {
    test::Wev wev(session_.dir());
    std::shared_ptr<WaylandEventServices> events;
    ASSERT_NO_FATAL_FAILURE(startTypingOnGerman(wev, events));
    std::optional<std::u16string> name;
    const auto typed = [&](std::u16string_view text) {
        const std::size_t from = wev.text().size();
        EXPECT_TRUE(events->postText(text));
        std::string out;
        for (int i = 0; i < 250 && (out = wev.text().substr(from)).find("utf8: ';'") == std::string::npos;
             ++i)
            std::this_thread::sleep_for(20ms);
        return out;
    };
    std::string out = typed(u"y;");
    EXPECT_NE(out.find("utf8: 'y'"), std::string::npos) << out;

    std::atomic<int> keymaps{0};
    events->setKeyboardLayoutChangedHandler([&] { ++keymaps; });
    test::run("gsettings set org.gnome.desktop.input-sources sources \"[('xkb', 'de'), ('xkb', 'us')]\"");
    // The shell's new keymap reached our connection; then the key left of U is German's
    // "z" once the group read is the new first one too (the old group on the new keymap
    // would name it "y").
    for (int i = 0; i < 250 && keymaps == 0; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_GT(keymaps, 0);
    for (int i = 0; i < 250 && (name = events->translateKey(16, false)) != u"z"; ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(name, u"z");
    out = typed(u"y;");
    EXPECT_NE(out.find("utf8: 'y'"), std::string::npos) << out;
    EXPECT_EQ(out.find("utf8: 'z'"), std::string::npos) << out;
    events->setKeyboardLayoutChangedHandler(nullptr);
}

TEST_F(GnomeUserSettingsIntegration, TheDoubleClickIntervalIsTheDesktops) {
    auto events = WaylandEventServices::openPortal(access_);
    ASSERT_NE(events, nullptr);
    EXPECT_DOUBLE_EQ(events->doubleClickInterval(), 0.25);
}

}  // namespace
}  // namespace quorvel
