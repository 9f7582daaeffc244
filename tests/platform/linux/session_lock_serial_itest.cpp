// The lock state read from logind and the screen saver, both played by stand-ins on the
// test's private session bus (logind's stand-in serves it as the system bus too). The
// tests own the well-known names org.freedesktop.login1 and
// org.freedesktop.ScreenSaver, hence serial.

// These come before Xlib, whose macros (None, KeyPress, ...) break them.
// clang-format off
#include <gtest/gtest.h>

#include "Quorvel_Companion/input/input_injector.h"
#include "platform/linux/session_lock.h"
#include "platform/linux/x11/x11_event_services.h"
#include "tests/support/services.h"
#include "tests/support/session_bus_stand_in.h"
#include "tests/support/x11_test_window.h"
// clang-format on

#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvel {
namespace {

// A screen saver answering GetActive with `active`, served on its own thread.
class FakeScreenSaver {
public:
    bool ready() const { return service_.ready(); }
    std::atomic<bool> active{false};

private:
    static int getActive(sd_bus_message* m, void* self, sd_bus_error*) {
        return sd_bus_reply_method_return(m, "b", static_cast<FakeScreenSaver*>(self)->active.load() ? 1 : 0);
    }
    static constexpr sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("GetActive", "", "b", getActive, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };
    test::SessionBusStandIn service_{
        "org.freedesktop.ScreenSaver",
        {{"/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", vtable}},
        this};
};

// logind with one session whatever session id is asked for (this process may be in
// none), and its LockedHint, on the session bus of the test run; DBUS_SYSTEM_BUS_ADDRESS
// points there while it lives, so the machine's own system bus is never touched.
class FakeLogind {
public:
    FakeLogind() {
        const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (session == nullptr) return;
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", session, 1);
        service_ = std::make_unique<test::SessionBusStandIn>(
            "org.freedesktop.login1",
            std::initializer_list<test::SessionBusStandIn::Object>{
                {"/org/freedesktop/login1", "org.freedesktop.login1.Manager", managerVtable},
                {kSessionPath, "org.freedesktop.login1.Session", sessionVtable},
                {"/org/freedesktop/login1/session/auto", "org.freedesktop.login1.Session", sessionVtable},
            },
            this);
    }
    ~FakeLogind() {
        service_.reset();
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quorvel-test-bus", 1);
    }
    bool ready() const { return service_ && service_->ready(); }
    std::atomic<bool> locked{false};
    // The session ids GetSession was asked for, oldest first.
    std::vector<std::string> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    static constexpr const char* kSessionPath = "/org/freedesktop/login1/session/quorvel_test";
    static int getSession(sd_bus_message* m, void* self, sd_bus_error*) {
        const char* id = nullptr;
        if (sd_bus_message_read(m, "s", &id) >= 0 && id) {
            std::lock_guard lock(static_cast<FakeLogind*>(self)->mutex_);
            static_cast<FakeLogind*>(self)->asked_.push_back(id);
        }
        return sd_bus_reply_method_return(m, "o", kSessionPath);
    }
    static int lockedHint(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* self,
                          sd_bus_error*) {
        return sd_bus_message_append(reply, "b", static_cast<FakeLogind*>(self)->locked.load() ? 1 : 0);
    }
    static constexpr sd_bus_vtable managerVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("GetSession", "s", "o", getSession, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };
    static constexpr sd_bus_vtable sessionVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("LockedHint", "b", lockedHint, 0, 0),
        SD_BUS_VTABLE_END,
    };
    mutable std::mutex mutex_;
    std::vector<std::string> asked_;
    std::unique_ptr<test::SessionBusStandIn> service_;  // last: its thread reads the fields above
};

// "Screen saver active" is no lock: on several desktops it is a blanked screen that no
// password guards. Without logind's answer the session does not count as locked.
TEST(SessionLock, TheScreenSaverAloneIsNoLock) {
    QUORVEL_REQUIRE_SERVICE(std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr, "a session D-Bus");
    // No system bus here: logind cannot answer.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quorvel-test-bus", 1);
    EXPECT_FALSE(SessionLock::logindLockedHint());

    EXPECT_FALSE(SessionLock::screenSaverActive());  // nobody owns the name yet
    EXPECT_FALSE(SessionLock::isLocked());

    FakeScreenSaver saver;
    ASSERT_TRUE(saver.ready());
    EXPECT_EQ(SessionLock::screenSaverActive(), false);
    saver.active = true;
    EXPECT_EQ(SessionLock::screenSaverActive(), true);
    EXPECT_FALSE(SessionLock::isLocked());
}

TEST(SessionLock, LogindsLockedHintIsTheLockState) {
    QUORVEL_REQUIRE_SERVICE(std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr, "a session D-Bus");
    FakeLogind logind;
    ASSERT_TRUE(logind.ready());
    FakeScreenSaver saver;
    ASSERT_TRUE(saver.ready());
    saver.active = true;  // whatever the screen saver says
    EXPECT_EQ(SessionLock::logindLockedHint(), false);
    EXPECT_FALSE(SessionLock::isLocked());
    logind.locked = true;
    saver.active = false;
    EXPECT_EQ(SessionLock::logindLockedHint(), true);
    EXPECT_TRUE(SessionLock::isLocked());
}

// A companion started outside the session's processes (a user service, a test run)
// reads the session its environment names, the one LogindSystemControl locks.
TEST(SessionLock, OutsideASessionTheOneInXdgSessionIdIsRead) {
    QUORVEL_REQUIRE_SERVICE(std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr, "a session D-Bus");
    char* own = nullptr;
    if (sd_pid_get_session(0, &own) >= 0 && own) {
        std::free(own);
        GTEST_SKIP() << "this process is in a login session of its own";
    }
    const char* before = std::getenv("XDG_SESSION_ID");
    const std::string saved = before ? before : "";
    ::setenv("XDG_SESSION_ID", "named-by-env", 1);
    FakeLogind logind;
    ASSERT_TRUE(logind.ready());
    logind.locked = true;
    EXPECT_EQ(SessionLock::logindLockedHint(), true);
    EXPECT_EQ(logind.asked(), std::vector<std::string>{"named-by-env"});
    if (before)
        ::setenv("XDG_SESSION_ID", saved.c_str(), 1);
    else
        ::unsetenv("XDG_SESSION_ID");
}

class UnlockAtTheLockScreen : public ::testing::Test {
protected:
    void SetUp() override {
        QUORVEL_REQUIRE_SERVICE(std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr, "a session D-Bus");
        QUORVEL_REQUIRE_SERVICE(std::getenv("DISPLAY") != nullptr, "an X display");
        ASSERT_EQ(std::system("setxkbmap us"), 0);
        display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
        window = std::make_unique<test::FocusedWindow>(display, 0, 0, 400, 300, KeyPressMask);
        services = X11EventServices::open();
        ASSERT_NE(services, nullptr);
        InputUnlockTiming timing;
        timing.settleDelay = std::chrono::milliseconds(50);
        timing.checkInterval = std::chrono::milliseconds(100);
        injector = InputInjector::create(services, Uptime::system(), {}, timing);
        injector->refreshLayout();
    }
    void TearDown() override {
        injector.reset();
        services.reset();
        window.reset();
        if (display) XCloseDisplay(display);
    }

    // The characters typed into the window until Return (or until `limit` passes).
    std::u32string readUntilReturn(bool& returned,
                                   std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::u32string typed;
        returned = false;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!returned && std::chrono::steady_clock::now() < deadline) {
            if (XPending(display) == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            XEvent e;
            XNextEvent(display, &e);
            if (e.type == MappingNotify) XRefreshKeyboardMapping(&e.xmapping);
            if (e.type != KeyPress) continue;
            if (test::pressedKeysym(display, e.xkey) == XK_Return)
                returned = true;
            else if (char32_t cp = test::pressedCharacter(display, e.xkey))
                typed.push_back(cp);
        }
        return typed;
    }

    Display* display = nullptr;
    std::unique_ptr<test::FocusedWindow> window;
    std::shared_ptr<X11EventServices> services;
    std::shared_ptr<InputInjector> injector;
};

// The whole unlock: logind says locked, the password goes into the focused window as
// key presses, Return follows, and the lock lifts once Return arrived.
TEST_F(UnlockAtTheLockScreen, TypesThePasswordIntoTheFocusedWindow) {
    FakeLogind logind;
    ASSERT_TRUE(logind.ready());
    logind.locked = true;
    std::promise<UnlockResult::Outcome> outcome;
    injector->unlockAsync("Pa\u00DF w0rd!\u2713", true,
                          [&](UnlockResult::Outcome o) { outcome.set_value(o); });

    bool returned = false;
    std::u32string typed = readUntilReturn(returned);
    logind.locked = false;
    EXPECT_TRUE(returned);
    EXPECT_EQ(typed, U"Pa\u00DF w0rd!\u2713");
    auto result = outcome.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(result.get(), UnlockResult::Outcome::unlocked);
}

// A screen saver that is merely active, with no lock signal from logind: nothing is typed.
TEST_F(UnlockAtTheLockScreen, AnActiveScreenSaverWithoutALockGetsNoPassword) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quorvel-test-bus", 1);
    FakeScreenSaver saver;
    ASSERT_TRUE(saver.ready());
    saver.active = true;
    EXPECT_EQ(injector->unlock("secret", true), UnlockResult::Outcome::alreadyUnlocked);
    bool returned = false;
    EXPECT_EQ(readUntilReturn(returned, std::chrono::milliseconds(300)), U"");
    EXPECT_FALSE(returned);
}

}  // namespace
}  // namespace quorvel
