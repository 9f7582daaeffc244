// The screen-saver side of the system commands: a stand-in org.freedesktop.ScreenSaver on
// the test's private session bus records Lock and SimulateUserActivity. It owns that
// well-known name of the shared session bus, hence serial.

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/linux/freedesktop/logind_system_control.h"
#include "tests/support/scoped_env.h"
#include "tests/support/services.h"

namespace quorvel {
namespace {

// Serves the bus from its own thread. The constructor sets up bus_ before that thread starts and
// the destructor touches it again only after the join, so the connection is never used by two
// threads at once.
class RecordingScreenSaver {
public:
    RecordingScreenSaver() {
        // A failed step leaves ready_ false and starts no thread; the destructor then releases
        // just what was made.
        if (sd_bus_open_user(&bus_) < 0) return;
        if (sd_bus_add_object_vtable(bus_, &slot_, "/org/freedesktop/ScreenSaver",
                                     "org.freedesktop.ScreenSaver", vtable, this) < 0)
            return;
        // Requested after the object is registered, so a client that finds the name also finds its
        // methods. With flags 0 the request fails if another connection owns the name, instead of
        // queueing for it.
        if (sd_bus_request_name(bus_, "org.freedesktop.ScreenSaver", 0) < 0) return;
        ready_ = true;
        thread_ = std::thread([this] {
            while (!stop_) {
                // A positive result means that something was handled and more may be pending, so
                // the loop calls again without waiting. At 0 it sleeps for at most 50,000
                // microseconds, which bounds how long the destructor waits for an idle thread to
                // see stop_.
                int r = sd_bus_process(bus_, nullptr);
                if (r < 0) break;
                if (r == 0) sd_bus_wait(bus_, 50'000);
            }
        });
    }
    ~RecordingScreenSaver() {
        // The order matters: the thread must have ended before the slot and the bus it works on
        // are released. The flush sends replies still queued.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (slot_) sd_bus_slot_unref(slot_);
        if (bus_) sd_bus_flush_close_unref(bus_);
    }
    bool ready() const { return ready_; }
    std::atomic<int> locks{0};
    std::atomic<int> activities{0};

private:
    static int lock(sd_bus_message* m, void* self, sd_bus_error*) {
        // Runs on thread_ while the test reads the count from its own thread, hence the atomic.
        ++static_cast<RecordingScreenSaver*>(self)->locks;
        return sd_bus_reply_method_return(m, "");
    }
    static int simulate(sd_bus_message* m, void* self, sd_bus_error*) {
        ++static_cast<RecordingScreenSaver*>(self)->activities;
        return sd_bus_reply_method_return(m, "");
    }
    static constexpr sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Lock", "", "", lock, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("SimulateUserActivity", "", "", simulate, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };
    sd_bus* bus_ = nullptr;
    sd_bus_slot* slot_ = nullptr;
    // Started in the constructor's body, when stop_, declared below it, is already initialised.
    std::thread thread_;
    std::atomic<bool> stop_{false};
    bool ready_ = false;
};

TEST(LogindSystemControlScreenSaver, LockFallsBackToTheScreenSaverWhenLogindIsAbsent) {
    QUORVEL_REQUIRE_SERVICE(std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr, "a session D-Bus");
    // Makes the system bus unreachable for this test, leaving the session bus as it is.
    test::ScopedEnv noSystemBus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quorvel-system-bus");
    RecordingScreenSaver saver;
    ASSERT_TRUE(saver.ready());
    LogindSystemControl().lockScreen();
    EXPECT_EQ(saver.locks, 1);
}

TEST(LogindSystemControlScreenSaver, LockThroughLogindLeavesTheScreenSaverAlone) {
    QUORVEL_REQUIRE_SERVICE(std::getenv("DBUS_SESSION_BUS_ADDRESS") && std::getenv("QUORVEL_DBUSMOCK_LOG"),
                            "a session D-Bus and the logind stand-in");
    RecordingScreenSaver saver;
    ASSERT_TRUE(saver.ready());
    LogindSystemControl().lockScreen();
    EXPECT_EQ(saver.locks, 0);
}

TEST(LogindSystemControlScreenSaver, WakeDisplayCountsAsUserActivity) {
    QUORVEL_REQUIRE_SERVICE(std::getenv("DBUS_SESSION_BUS_ADDRESS") && std::getenv("DISPLAY"),
                            "a session D-Bus and an X display");
    RecordingScreenSaver saver;
    ASSERT_TRUE(saver.ready());
    LogindSystemControl().wakeDisplay();  // also resets the X screen saver (Xvfb has no DPMS)
    EXPECT_EQ(saver.activities, 1);
}

}  // namespace
}  // namespace quorvel
