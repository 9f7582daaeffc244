#include "Quorvel_Companion/notices/companion_notices.h"

#include "kit/log/log.h"

namespace quorvel {

CompanionNotices::CompanionNotices(std::shared_ptr<DesktopNotifier> notifier,
                                   std::shared_ptr<FileLauncher> launcher, std::shared_ptr<FileSystem> files)
    : notifier_(std::move(notifier)), launcher_(std::move(launcher)), files_(std::move(files)) {}

DesktopNotification CompanionNotices::fileNotification(const std::string& savedName) {
    return {"Received " + savedName,
            "Saved in your Downloads folder.",
            {{std::string(openAction), "Open"}, {std::string(showAction), "Show in Folder"}}};
}

DesktopNotification CompanionNotices::unlockNotification() {
    return {"Your iPhone unlocked this computer", "It typed your login password at the lock screen.", {}};
}

void CompanionNotices::fileReceived(const std::string& savedName) {
    // The name is the last component the receiver chose inside Downloads: joining it
    // cannot leave the folder.
    std::filesystem::path file;
    if (files_) {
        std::error_code error;
        const auto downloads = files_->downloadsDirectory(error);
        if (!error) file = downloads / savedName;
    }
    auto onAction = [launcher = launcher_, file](const std::string& key) {
        if (!launcher || file.empty()) return;
        if (key == openAction) launcher->open(file);
        if (key == showAction) launcher->showInFolder(file);
    };
    show(fileNotification(savedName), std::move(onAction), "Received " + savedName + " (in Downloads)");
}

void CompanionNotices::unlocked() {
    show(unlockNotification(), nullptr, "Your iPhone unlocked this computer");
}

void CompanionNotices::show(const DesktopNotification& notification, DesktopNotifier::ActionHandler onAction,
                            const std::string& consoleLine) {
    if (notifier_ && notifier_->notify(notification, std::move(onAction))) return;
    if (console_) console_(consoleLine + "\n");
}

}  // namespace quorvel
