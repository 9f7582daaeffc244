#pragma once

// CompanionNotices: what the companion tells the user on the computer about what the
// phone did: a file received ("Received NAME", with Open and Show in Folder), and an
// unlock that typed the login password. Through the desktop's notifications; where no
// notification service takes them (headless), as one line on the console, if there is
// one. Neither carries a file's contents or the password.
//
// Callable from any thread (the file receiver's queue, the injector's unlock callback);
// the notifier may wait up to a second, so never from the main thread. The console is
// set once, before the server that reports to these notices starts.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/desktop_notifier.h"
#include "platform/file_launcher.h"
#include "platform/file_system.h"

namespace quorvel {

class CompanionNotices {
public:
    static constexpr std::string_view openAction = "open";
    static constexpr std::string_view showAction = "show";

    using Console = std::function<void(const std::string& line)>;

    CompanionNotices(std::shared_ptr<DesktopNotifier> notifier, std::shared_ptr<FileLauncher> launcher,
                     std::shared_ptr<FileSystem> files);

    void setConsole(Console console) { console_ = std::move(console); }

    // A file now lies in Downloads under `savedName` (the name the phone was told).
    void fileReceived(const std::string& savedName);
    // The phone's unlock request typed the password and the session is unlocked.
    void unlocked();

    // The notifications' texts.
    static DesktopNotification fileNotification(const std::string& savedName);
    static DesktopNotification unlockNotification();

private:
    void show(const DesktopNotification& notification, DesktopNotifier::ActionHandler onAction,
              const std::string& consoleLine);

    std::shared_ptr<DesktopNotifier> notifier_;
    std::shared_ptr<FileLauncher> launcher_;
    std::shared_ptr<FileSystem> files_;
    Console console_;
};

}  // namespace quorvel
