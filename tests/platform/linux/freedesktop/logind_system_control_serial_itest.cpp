// The screen-saver side of the system commands: a stand-in org.freedesktop.ScreenSaver on
// the test's private session bus records Lock and SimulateUserActivity. It owns that
// well-known name of the shared session bus, hence serial.

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <cstdlib>

#include "platform/linux/freedesktop/logind_system_control.h"
#include "tests/support/scoped_env.h"
#include "tests/support/services.h"
#include "tests/support/session_bus_stand_in.h"

namespace quorvel {
namespace {

// Both handlers get the object itself as `self`: service_ hands `this` over with the vtable, and
// the cast back relies on exactly that type.
class RecordingScreenSaver {
public:
    bool ready() const { return service_.ready(); }
    // Declared before service_, so the counters are built first and destroyed last; a call handled
    // while service_ still exists finds them alive.
    std::atomic<int> locks{0};
    std::atomic<int> activities{0};

private:
    static int lock(sd_bus_message* m, void* self, sd_bus_error*) {
        // Counted before the reply goes out, so a caller that has received the reply finds the
        // count already raised.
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
    test::SessionBusStandIn service_{
        "org.freedesktop.ScreenSaver",
        {{"/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", vtable}},
        this};
};

TEST(LogindSystemControlScreenSaver, LockFallsBackToTheScreenSaverWhenLogindIsAbsent) {
    QUORVEL_REQUIRE_SERVICE(std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr, "a session D-Bus");
    // No socket exists at this path, so a connection to the system bus fails. It has to be set
    // before lockScreen() runs.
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

TEST(LogindSystemControlScreenSaver, WakeDisplayWakesTheDisplayServerThenCountsAsUserActivity) {
    QUORVEL_REQUIRE_SERVICE(std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr, "a session D-Bus");
    RecordingScreenSaver saver;
    ASSERT_TRUE(saver.ready());
    // The counter can't be -1, so a callback that never ran fails the check for 0. A 0 means it
    // ran before any SimulateUserActivity call arrived.
    int activitiesBeforeTheServerWoke = -1;
    LogindSystemControl([&] { activitiesBeforeTheServerWoke = saver.activities; }).wakeDisplay();
    EXPECT_EQ(activitiesBeforeTheServerWoke, 0);
    EXPECT_EQ(saver.activities, 1);

    LogindSystemControl().wakeDisplay();  // a back end without a wake of its own
    EXPECT_EQ(saver.activities, 2);
}

}  // namespace
}  // namespace quorvel
