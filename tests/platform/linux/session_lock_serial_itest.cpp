// The lock state read from a screen saver on the test's private session bus. The
// test owns the well-known name org.freedesktop.ScreenSaver, hence serial.

// These come before Xlib, whose macros (None, KeyPress, ...) break them.
// clang-format off
#include <gtest/gtest.h>

#include "Quorvel_Companion/input/input_injector.h"
#include "platform/linux/freedesktop/session_lock.h"
#include "platform/linux/x11/x11_event_services.h"
#include "tests/support/services.h"
// clang-format on

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <systemd/sd-bus.h>
#include <xkbcommon/xkbcommon.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

namespace quorvel {
namespace {

// A screen saver answering GetActive with `active`, served on its own thread.
class FakeScreenSaver {
public:
    FakeScreenSaver() {
        if (sd_bus_open_user(&bus_) < 0) return;
        if (sd_bus_add_object_vtable(bus_, &slot_, "/org/freedesktop/ScreenSaver",
                                     "org.freedesktop.ScreenSaver", vtable, this) < 0)
            return;
        if (sd_bus_request_name(bus_, "org.freedesktop.ScreenSaver", 0) < 0) return;
        ready_ = true;
        thread_ = std::thread([this] {
            while (!stop_) {
                int r = sd_bus_process(bus_, nullptr);
                if (r < 0) break;
                if (r == 0) sd_bus_wait(bus_, 50'000);
            }
        });
    }
    ~FakeScreenSaver() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (slot_) sd_bus_slot_unref(slot_);
        if (bus_) sd_bus_flush_close_unref(bus_);
    }
    bool ready() const { return ready_; }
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
    sd_bus* bus_ = nullptr;
    sd_bus_slot* slot_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    bool ready_ = false;
};

TEST(SessionLock, FallsBackToTheScreenSaverWithoutLogind) {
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
    EXPECT_TRUE(SessionLock::isLocked());
    saver.active = false;
    EXPECT_FALSE(SessionLock::isLocked());
}

// The whole unlock: a locked screen saver, the password typed into the focused window
// as key presses, Return, and the lock lifting once Return arrived.
TEST(SessionLock, UnlockTypesThePasswordIntoTheFocusedWindow) {
    QUORVEL_REQUIRE_SERVICE(std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr, "a session D-Bus");
    QUORVEL_REQUIRE_SERVICE(std::getenv("DISPLAY") != nullptr, "an X display");
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quorvel-test-bus", 1);
    ASSERT_EQ(std::system("setxkbmap us"), 0);
    FakeScreenSaver saver;
    ASSERT_TRUE(saver.ready());
    saver.active = true;

    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 400, 300, 0, 0, 0);
    XSelectInput(display, window, KeyPressMask | StructureNotifyMask);
    XMapRaised(display, window);
    XEvent e;
    do XWindowEvent(display, window, StructureNotifyMask, &e);
    while (e.type != MapNotify);
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XSync(display, False);

    auto services = X11EventServices::open();
    ASSERT_NE(services, nullptr);
    InputUnlockTiming timing;
    timing.settleDelay = std::chrono::milliseconds(50);
    timing.checkInterval = std::chrono::milliseconds(100);
    auto injector = InputInjector::create(services, Uptime::system(), {}, timing);
    injector->refreshLayout();
    std::promise<UnlockResult::Outcome> outcome;
    injector->unlockAsync("Pa\u00DF w0rd!", true, [&](UnlockResult::Outcome o) { outcome.set_value(o); });

    // Read the key presses until Return, then lift the lock.
    std::u32string typed;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool returned = false;
    while (!returned && std::chrono::steady_clock::now() < deadline) {
        if (XPending(display) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        XNextEvent(display, &e);
        if (e.type == MappingNotify) XRefreshKeyboardMapping(&e.xmapping);
        if (e.type != KeyPress) continue;
        int perCode = 0;
        KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(e.xkey.keycode), 1, &perCode);
        KeySym keysym =
            syms ? ((e.xkey.state & ShiftMask) && perCode > 1 && syms[1] ? syms[1] : syms[0]) : NoSymbol;
        if (syms) XFree(syms);
        if (keysym == XK_Return) {
            returned = true;
        } else if (keysym != XK_Shift_L) {
            typed.push_back(xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(keysym)));
        }
    }
    saver.active = false;
    EXPECT_TRUE(returned);
    EXPECT_EQ(typed, U"Pa\u00DF w0rd!");
    auto result = outcome.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(result.get(), UnlockResult::Outcome::unlocked);
    XCloseDisplay(display);
}

}  // namespace
}  // namespace quorvel
