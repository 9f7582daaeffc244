// What the user sees on the computer when a file arrives or the phone unlocked it: a
// notification with working actions where a notification service runs, a console line
// where none does, and never both.

#include "Quorvel_Companion/notices/companion_notices.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/fake/fake_file_system.h"
#include "platform/fake/recording_file_launcher.h"
#include "platform/fake/recording_notifier.h"

namespace quorvel {
namespace {

struct Notices : ::testing::Test {
    std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
    std::shared_ptr<RecordingFileLauncher> launcher = std::make_shared<RecordingFileLauncher>();
    std::shared_ptr<FakeFileSystem> files = std::make_shared<FakeFileSystem>();
    std::vector<std::string> console;

    CompanionNotices make(std::shared_ptr<DesktopNotifier> service) {
        CompanionNotices notices(std::move(service), launcher, files);
        notices.setConsole([this](const std::string& line) { console.push_back(line); });
        return notices;
    }
    std::filesystem::path downloads() {
        std::error_code error;
        return files->downloadsDirectory(error);
    }
};

TEST_F(Notices, AReceivedFileOffersToOpenItAndToShowItInItsFolder) {
    auto notices = make(notifier);
    notices.fileReceived("report 2.pdf");
    ASSERT_EQ(notifier->shown().size(), 1u);
    const DesktopNotification shown = notifier->shown()[0];
    EXPECT_EQ(shown.title, "Received report 2.pdf");
    EXPECT_EQ(shown.actions, (std::vector<NotificationAction>{{"open", "Open"}, {"show", "Show in Folder"}}));
    EXPECT_TRUE(console.empty());

    EXPECT_TRUE(notifier->pick(0, "open"));
    EXPECT_TRUE(notifier->pick(0, "show"));
    EXPECT_TRUE(notifier->pick(0, "default"));  // a key we never offered does nothing
    const auto file = downloads() / "report 2.pdf";
    EXPECT_EQ(launcher->requests(),
              (std::vector<RecordingFileLauncher::Request>{{"open", file}, {"show", file}}));
}

TEST_F(Notices, WithoutANotificationServiceTheConsoleGetsOneLine) {
    struct Case {
        const char* name;
        bool hasNotifier;
        bool available;
        std::size_t notifications;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"service running", true, true, 2, {}},
        {"service gone",
         true,
         false,
         0,
         {"Received notes (in Downloads)\n", "Your iPhone unlocked this computer\n"}},
        {"no notifier at all",
         false,
         false,
         0,
         {"Received notes (in Downloads)\n", "Your iPhone unlocked this computer\n"}},
    };
    for (const auto& c : cases) {
        notifier = std::make_shared<RecordingNotifier>();
        notifier->setAvailable(c.available);
        console.clear();
        auto notices = make(c.hasNotifier ? notifier : nullptr);
        notices.fileReceived("notes");
        notices.unlocked();
        EXPECT_EQ(notifier->shown().size(), c.notifications) << c.name;
        EXPECT_EQ(console, c.lines) << c.name;
    }
}

TEST_F(Notices, TheUnlockNoticeHasNoActions) {
    auto notices = make(notifier);
    notices.unlocked();
    ASSERT_EQ(notifier->shown().size(), 1u);
    EXPECT_EQ(notifier->shown()[0].title, "Your iPhone unlocked this computer");
    EXPECT_TRUE(notifier->shown()[0].actions.empty());
    EXPECT_FALSE(notifier->pick(0, "open"));
}

}  // namespace
}  // namespace quorvel
