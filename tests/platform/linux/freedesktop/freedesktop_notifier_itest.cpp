// The desktop notifications against a real notification service on the test session
// bus: python3-dbusmock's notification_daemon template, which records each call. No
// service: nothing is shown and notify() says so; with it, the notification carries the
// texts, actions and desktop entry, and the user's pick of an action reaches the handler.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "Quorvel_Companion/notices/companion_notices.h"
#include "platform/linux/freedesktop/freedesktop_notifier.h"
#include "platform/linux/freedesktop/xdg_file_launcher.h"
#include "tests/support/child_process.h"
#include "tests/support/services.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The only test that owns org.freedesktop.Notifications on the test bus: one test, so no
// two stand-ins compete for the name.
TEST(FreedesktopNotifier, ShowsOnTheNotificationServiceAndDeliversThePickedAction) {
    QUORVEL_REQUIRE_SERVICE(std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr, "a session bus");
    QUORVEL_REQUIRE_SERVICE(std::filesystem::exists("/usr/bin/python3"), "python3 for dbusmock");

    FreedesktopNotifier notifier("Quorvel Companion", "org.quorvel.Companion", "org.quorvel.Companion");
    const DesktopNotification received = CompanionNotices::fileNotification("report 2.pdf");
    std::promise<std::string> picked;
    auto onAction = [&picked](const std::string& key) { picked.set_value(key); };

    // Without a service: false, and at once (no service is activatable on the test bus).
    EXPECT_FALSE(notifier.notify(received, onAction));

    const auto log =
        std::filesystem::path(::testing::TempDir()) / ("notifications-" + std::to_string(::getpid()));
    std::filesystem::remove(log);
    test::BackgroundProcess daemon({"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon",
                                    "--logfile", log.string()});
    ASSERT_TRUE(daemon.started());
    // The stand-in takes its name a moment after it starts.
    ASSERT_TRUE(eventually([&] { return notifier.notify(received, onAction); }));
    ASSERT_TRUE(eventually([&] { return readFile(log).find("Notify") != std::string::npos; }));
    const std::string call = readFile(log);
    EXPECT_NE(call.find("\"Quorvel Companion\""), std::string::npos) << call;
    EXPECT_NE(call.find("\"Received report 2.pdf\""), std::string::npos) << call;
    EXPECT_NE(call.find("\"Saved in your Downloads folder.\""), std::string::npos) << call;
    EXPECT_NE(call.find("[\"open\", \"Open\", \"show\", \"Show in Folder\"]"), std::string::npos) << call;
    EXPECT_NE(call.find("\"desktop-entry\": \"org.quorvel.Companion\""), std::string::npos) << call;

    // The user presses "Open" on notification 1 (the stand-in's first id).
    const auto emitted = test::runProcess(
        {"busctl", "--user", "call", "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
         "org.freedesktop.DBus.Mock", "EmitSignal", "sssav", "org.freedesktop.Notifications", "ActionInvoked",
         "us", "2", "u", "1", "s", "open"},
        10s);
    ASSERT_EQ(emitted.exitCode, 0);
    auto key = picked.get_future();
    ASSERT_EQ(key.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(key.get(), "open");

    daemon.stop();
    std::filesystem::remove(log);
}

TEST(XdgFileLauncher, FileUrisKeepEveryByteOfTheName) {
    struct Case {
        const char* path;
        const char* uri;
    };
    const Case cases[] = {
        {"/home/u/Downloads/report 2.pdf", "file:///home/u/Downloads/report%202.pdf"},
        {"/d/a#b?c%d", "file:///d/a%23b%3Fc%25d"},
        {"/d/caf\xc3\xa9", "file:///d/caf%C3%A9"},
    };
    for (const auto& c : cases) EXPECT_EQ(XdgFileLauncher::fileUri(c.path), c.uri) << c.path;
}

}  // namespace
}  // namespace quorvel
