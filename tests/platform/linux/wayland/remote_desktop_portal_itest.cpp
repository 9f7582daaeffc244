// The RemoteDesktop portal path against a stand-in portal (python3-dbusmock,
// remote_desktop_portal.py) on a private session bus: the session is opened with the
// request/response pattern, shares one approval for screen and input, keeps the
// restore token, and input becomes the portal's Notify* calls, which the stand-in
// records.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/fake/memory_user_defaults.h"
#include "platform/linux/wayland/portal_access.h"
#include "platform/linux/wayland/wayland_event_services.h"
#include "platform/linux/wayland/wayland_permissions.h"
#include "platform/linux/wayland/wayland_screen_capture.h"
#include "tests/platform/linux/wayland/launched_session.h"
#include "tests/platform/linux/wayland/portal_streaming.h"
#include "tests/support/command_output.h"
#include "tests/support/scoped_env.h"
#include "tests/support/session_bus_stand_in.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

class RemoteDesktopPortalIntegration : public ::testing::Test {
protected:
    // `responseTimeout`: how long our side waits for each of the portal's answers.
    explicit RemoteDesktopPortalIntegration(std::chrono::milliseconds responseTimeout = 5s)
        : responseTimeout_(responseTimeout) {}

    void SetUp() override {
        // No compositor here: the keymap is the default one, the outputs unknown.
        unsetenv("WAYLAND_DISPLAY");
        setenv("XKB_DEFAULT_LAYOUT", "us", 1);
        QUORVEL_REQUIRE_SESSION(session_, "stand-in RemoteDesktop portal (python3-dbusmock)");
        access_ = test::portalAccess(defaults_, true, responseTimeout_);
    }

    // The recorded calls of one method, each as the text of its arguments.
    std::vector<std::string> calls(const std::string& method) {
        std::vector<std::string> out;
        std::ifstream in(log_.path);
        std::string line;
        while (std::getline(in, line)) {
            const auto at = line.find(" " + method + " ");
            if (at != std::string::npos) out.push_back(line.substr(at + method.size() + 2));
        }
        return out;
    }
    // Waits until `method` was called `count` times.
    std::vector<std::string> waitForCalls(const std::string& method, std::size_t count) {
        const auto end = std::chrono::steady_clock::now() + 5s;
        auto found = calls(method);
        while (found.size() < count && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(20ms);
            found = calls(method);
        }
        return found;
    }

    std::chrono::milliseconds responseTimeout_;
    test::ScratchFile log_{"portal-calls-"};
    test::LaunchedSession session_{"portal-mock.sh", "'" + log_.path + "'"};
    std::shared_ptr<MemoryUserDefaults> defaults_ = std::make_shared<MemoryUserDefaults>();
    std::shared_ptr<PortalAccess> access_;
};

TEST_F(RemoteDesktopPortalIntegration, OneApprovalOpensScreenAndInputAndIsRemembered) {
    WaylandPermissions permissions(access_, WaylandEventServices::openPortal(access_));
    EXPECT_FALSE(permissions.hasScreenRecording());
    EXPECT_FALSE(permissions.hasAccessibility());
    // The request opens the session in the background and tells when it is done.
    std::mutex lock;
    std::condition_variable told;
    bool done = false;
    permissions.setChangeHandler([&] {
        std::lock_guard l(lock);
        done = true;
        told.notify_all();
    });
    permissions.requestAccessibility();
    {
        std::unique_lock l(lock);
        ASSERT_TRUE(told.wait_for(l, 10s, [&] { return done; }));
    }
    EXPECT_TRUE(permissions.hasAccessibility());
    EXPECT_TRUE(permissions.hasScreenRecording());

    auto session = access_->current();
    ASSERT_NE(session, nullptr);
    EXPECT_TRUE(session->isRemoteDesktop());
    EXPECT_EQ(session->devices(), PortalSession::kKeyboard | PortalSession::kPointer);
    ASSERT_EQ(session->streams().size(), 1u);
    EXPECT_EQ(session->streams()[0].node, 42u);
    EXPECT_EQ(session->cursorMode(), 2u);  // embedded
    EXPECT_EQ(defaults_->stringForKey(PortalAccess::kRestoreTokenKey), "restore-token-1");

    // Devices and persistence are asked for on the remote desktop session; the
    // screencast sources on the same session.
    const auto devices = calls("SelectDevices");
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_NE(devices[0].find("\"types\": 3"), std::string::npos) << devices[0];
    EXPECT_NE(devices[0].find("\"persist_mode\": 2"), std::string::npos) << devices[0];
    const auto sources = calls("SelectSources");
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_NE(sources[0].find("\"cursor_mode\": 2"), std::string::npos) << sources[0];
    EXPECT_EQ(sources[0].find("persist_mode"), std::string::npos) << sources[0];

    // The shared monitor is a display (no compositor tells its name here).
    WaylandScreenCapture capture(access_);
    const auto displays = capture.shareableDisplays();
    ASSERT_EQ(displays.size(), 1u);
    EXPECT_EQ(displays[0].bounds, (CaptureRect{0, 0, 1920, 1080}));

    // A later session hands the token back, so the desktop asks nobody.
    PortalAccess again(defaults_, true, PortalSession::Options{});
    ASSERT_NE(again.open(), nullptr);
    const auto secondDevices = calls("SelectDevices");
    ASSERT_EQ(secondDevices.size(), 2u);
    EXPECT_NE(secondDevices[1].find("\"restore_token\": \"restore-token-1\""), std::string::npos)
        << secondDevices[1];
}

TEST_F(RemoteDesktopPortalIntegration, InputBecomesTheSessionsNotifyCalls) {
    auto events = WaylandEventServices::openPortal(access_);
    ASSERT_NE(events, nullptr);
    EXPECT_FALSE(events->canPostInput());  // no session yet
    ASSERT_NE(access_->open(), nullptr);
    ASSERT_TRUE(events->canPostInput());
    EXPECT_TRUE(events->usesPortal());

    MouseEvent down;
    down.type = MouseEventType::leftMouseDown;
    down.location = {300, 200};
    ASSERT_TRUE(events->postMouseEvent(down));
    down.type = MouseEventType::leftMouseUp;
    ASSERT_TRUE(events->postMouseEvent(down));
    const auto motion = waitForCalls("NotifyPointerMotionAbsolute", 2);
    ASSERT_EQ(motion.size(), 2u);
    EXPECT_NE(motion[0].find("42 dbus.Double(300.0) dbus.Double(200.0)"), std::string::npos) << motion[0];
    const auto buttons = waitForCalls("NotifyPointerButton", 2);
    ASSERT_EQ(buttons.size(), 2u);
    EXPECT_NE(buttons[0].find(std::to_string(BTN_LEFT) + " 1"), std::string::npos) << buttons[0];
    EXPECT_NE(buttons[1].find(std::to_string(BTN_LEFT) + " 0"), std::string::npos) << buttons[1];

    // 120 pixels up are two wheel clicks up (the portal's steps grow downwards).
    ScrollEvent scroll;
    scroll.wheel1 = 120;
    ASSERT_TRUE(events->postScrollEvent(scroll));
    const auto axis = waitForCalls("NotifyPointerAxisDiscrete", 1);
    ASSERT_EQ(axis.size(), 1u);
    EXPECT_NE(axis[0].find(" 0 -2"), std::string::npos) << axis[0];

    // Shift+A as key codes, shift around the key; "☃" (on no key of the US keymap) as a keysym.
    KeyboardEvent a{0, true, {}};
    a.modifiers.shift = true;
    ASSERT_TRUE(events->postKeyboardEvent(a));
    ASSERT_TRUE(events->postText(u"☃"));
    const auto keys = waitForCalls("NotifyKeyboardKeycode", 3);
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_NE(keys[0].find(std::to_string(KEY_LEFTSHIFT) + " 1"), std::string::npos) << keys[0];
    EXPECT_NE(keys[1].find(std::to_string(KEY_A) + " 1"), std::string::npos) << keys[1];
    EXPECT_NE(keys[2].find(std::to_string(KEY_LEFTSHIFT) + " 0"), std::string::npos) << keys[2];
    const auto keysyms = waitForCalls("NotifyKeyboardKeysym", 2);
    ASSERT_EQ(keysyms.size(), 2u);
    EXPECT_NE(keysyms[0].find(std::to_string(0x1002603) + " 1"), std::string::npos) << keysyms[0];
    EXPECT_NE(keysyms[1].find(std::to_string(0x1002603) + " 0"), std::string::npos) << keysyms[1];
}

// Waking the computer: a desktop with a screen saver service (KDE's, here a stand-in
// on the portal's bus) is told of the activity, which turns a blanked screen back on.
struct ScreenSaverCalls {
    std::atomic<int> simulated{0};
    static int simulate(sd_bus_message* m, void* userdata, sd_bus_error*) {
        ++static_cast<ScreenSaverCalls*>(userdata)->simulated;
        return sd_bus_reply_method_return(m, "");
    }
};
const sd_bus_vtable kScreenSaverVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("SimulateUserActivity", "", "", ScreenSaverCalls::simulate, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

TEST_F(RemoteDesktopPortalIntegration, DeclaredActivityWakesTheScreenSaver) {
    ScreenSaverCalls calls;
    test::SessionBusStandIn saver("org.freedesktop.ScreenSaver",
                                  {{"/ScreenSaver", "org.freedesktop.ScreenSaver", kScreenSaverVtable}},
                                  &calls);
    ASSERT_TRUE(saver.ready());
    auto events = WaylandEventServices::openPortal(access_);
    ASSERT_NE(events, nullptr);
    ASSERT_NE(access_->open(), nullptr);
    EXPECT_TRUE(events->declareUserActivity());
    for (int i = 0; i < 250 && calls.simulated == 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(calls.simulated, 1);
    EXPECT_EQ(waitForCalls("NotifyPointerMotion", 1).size(), 1u);  // and a pointer event
}

// On KDE Plasma the layout in use is KWin's word (org.kde.keyboard, here a stand-in
// saying the second of "us, de"): text goes through that layout's keys. As KWin does,
// the stand-in announces each switch (layoutChanged) before it answers setLayout.
struct KeyboardLayouts {
    std::atomic<std::uint32_t> layout{1};
    static int getLayout(sd_bus_message* m, void* userdata, sd_bus_error*) {
        return sd_bus_reply_method_return(m, "u",
                                          std::uint32_t(static_cast<KeyboardLayouts*>(userdata)->layout));
    }
    static int setLayout(sd_bus_message* m, void* userdata, sd_bus_error*) {
        std::uint32_t layout = 0;
        if (const int r = sd_bus_message_read(m, "u", &layout); r < 0) return r;
        static_cast<KeyboardLayouts*>(userdata)->layout = layout;
        sd_bus_emit_signal(sd_bus_message_get_bus(m), "/Layouts", "org.kde.KeyboardLayouts", "layoutChanged",
                           "u", layout);
        return sd_bus_reply_method_return(m, "b", 1);
    }
};
const sd_bus_vtable kKeyboardLayoutsVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("getLayout", "", "u", KeyboardLayouts::getLayout, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("setLayout", "u", "b", KeyboardLayouts::setLayout, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("layoutChanged", "u", 0), SD_BUS_VTABLE_END};

TEST_F(RemoteDesktopPortalIntegration, OnKdeTextFollowsTheLayoutKWinReports) {
    test::ScopedEnv desktop{"XDG_CURRENT_DESKTOP", "KDE"};
    test::ScopedEnv layouts{"XKB_DEFAULT_LAYOUT", "us,de"};
    KeyboardLayouts kwin;
    test::SessionBusStandIn keyboard(
        "org.kde.keyboard", {{"/Layouts", "org.kde.KeyboardLayouts", kKeyboardLayoutsVtable}}, &kwin);
    ASSERT_TRUE(keyboard.ready());
    auto events = WaylandEventServices::openPortal(access_);
    ASSERT_NE(events, nullptr);
    ASSERT_NE(access_->open(), nullptr);
    ASSERT_TRUE(events->postText(u"y"));
    // The user switches to "us".
    ASSERT_NE(test::run("busctl --user call org.kde.keyboard /Layouts org.kde.KeyboardLayouts setLayout u 0")
                  .find("true"),
              std::string::npos);
    ASSERT_TRUE(events->postText(u"y"));
    const auto keys = waitForCalls("NotifyKeyboardKeycode", 4);
    ASSERT_EQ(keys.size(), 4u);
    EXPECT_NE(keys[0].find(std::to_string(KEY_Z) + " 1"), std::string::npos) << keys[0];
    EXPECT_NE(keys[2].find(std::to_string(KEY_Y) + " 1"), std::string::npos) << keys[2];
}

// Where the test (the user) writes the answer to the portal's dialog; set before the
// stand-in portal starts, which reads it from its environment.
struct HeldDialog {
    test::ScratchFile answer_{"portal-answer-"};
    test::ScopedEnv hold_{"QUORVEL_PORTAL_HOLD", answer_.path};
};

// The portal's dialog stays up until the test (the user) answers it. HeldDialog is
// the first base, so the stand-in starts holding.
class HeldPortalIntegration : protected HeldDialog, public RemoteDesktopPortalIntegration {
protected:
    HeldPortalIntegration() : RemoteDesktopPortalIntegration(10s) {}
};

// A request returns while the dialog is up (the caller is the UI's thread, and the
// clipboard's), and the answer is told when it comes.
TEST_F(HeldPortalIntegration, ARequestDoesNotWaitForTheDialog) {
    WaylandPermissions permissions(access_, WaylandEventServices::openPortal(access_));
    std::mutex lock;
    std::condition_variable told;
    int changes = 0;
    permissions.setChangeHandler([&] {
        std::lock_guard l(lock);
        ++changes;
        told.notify_all();
    });
    EXPECT_FALSE(permissions.requestAccessibility());
    EXPECT_FALSE(permissions.requestScreenRecording());  // the same dialog, not a second one
    EXPECT_FALSE(permissions.hasAccessibility());
    std::ofstream(answer_.path) << "allowed\n";
    {
        std::unique_lock l(lock);
        EXPECT_TRUE(told.wait_for(l, 10s, [&] { return changes > 0; }));
    }
    EXPECT_TRUE(permissions.hasAccessibility());
    EXPECT_TRUE(permissions.hasScreenRecording());
    EXPECT_EQ(changes, 1);
}

}  // namespace
}  // namespace quorvel
