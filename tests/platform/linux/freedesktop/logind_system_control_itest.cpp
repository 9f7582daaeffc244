// Lock and sleep through the logind stand-in (python3-dbusmock) on the test
// environment's private system bus; its call log shows what reached logind.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/linux/freedesktop/logind_system_control.h"
#include "tests/support/scoped_env.h"
#include "tests/support/services.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

std::string callLog() {
    std::ifstream file(std::getenv("QUORVEL_DBUSMOCK_LOG"));
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// How many lines of the log contain `part`.
int count(const std::string& log, const std::string& part) {
    std::istringstream lines(log);
    int n = 0;
    for (std::string line; std::getline(lines, line);)
        if (line.find(part) != std::string::npos) ++n;
    return n;
}

// Waits (bounded) until the log holds more lines with `part` than `before`.
bool waitForMore(const std::string& part, int before) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (count(callLog(), part) > before) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

class LogindSystemControlTest : public testing::Test {
protected:
    void SetUp() override {
        QUORVEL_REQUIRE_SERVICE(std::getenv("QUORVEL_DBUSMOCK_LOG") && std::getenv("QUORVEL_LOGIND_SESSION"),
                                "the logind stand-in on a private system bus");
    }
};

TEST_F(LogindSystemControlTest, LockScreenLocksTheUsersSession) {
    // The stand-in logs the Lock method call and the Lock signal it emits on the session object.
    std::string signal = "emit /org/freedesktop/login1/session/" +
                         std::string(std::getenv("QUORVEL_LOGIND_SESSION")) +
                         " org.freedesktop.login1.Session.Lock";
    int before = count(callLog(), signal);
    LogindSystemControl().lockScreen();
    EXPECT_TRUE(waitForMore(signal, before)) << callLog();
}

TEST_F(LogindSystemControlTest, SleepAsksLogindToSuspendWithoutAuthenticationPrompt) {
    int before = count(callLog(), "Suspend False");
    LogindSystemControl().sleep();
    EXPECT_TRUE(waitForMore("Suspend False", before)) << callLog();
}

TEST(LogindSystemControl, WithoutAnyBusEveryCommandReturnsQuietly) {
    test::ScopedEnv noSystemBus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quorvel-system-bus");
    test::ScopedEnv noSessionBus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorvel-session-bus");
    test::ScopedEnv noDisplay("DISPLAY", std::nullopt);
    LogindSystemControl control;
    control.lockScreen();
    control.sleep();
    control.wakeDisplay();
    SUCCEED();
}

}  // namespace
}  // namespace quorvel
