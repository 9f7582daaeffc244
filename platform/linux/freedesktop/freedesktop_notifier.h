#pragma once

// DesktopNotifier over org.freedesktop.Notifications on the session bus (sd-bus).
//
// One thread of its own owns the bus connection: it sends each Notify call (with the
// desktop entry as a hint, so the desktop shows the application's name and icon) and
// receives ActionInvoked and NotificationClosed for the notifications this connection
// sent. notify() hands the call to that thread and waits for the service's answer, at
// most about a second. The action handlers run on that thread. Without a session bus,
// or without a notification service on it, notify() answers false at once (the bus is
// asked again at the next call, so a service that starts later is used).

#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/desktop_notifier.h"

namespace quorvel {

class FreedesktopNotifier final : public DesktopNotifier {
public:
    // `appName`: the application's name as the service shows it; `desktopEntry`: its
    // desktop file's name without ".desktop"; `icon`: an icon name of the theme.
    FreedesktopNotifier(std::string appName, std::string desktopEntry, std::string icon);
    ~FreedesktopNotifier() override;
    FreedesktopNotifier(const FreedesktopNotifier&) = delete;
    FreedesktopNotifier& operator=(const FreedesktopNotifier&) = delete;

    bool notify(const DesktopNotification& notification, ActionHandler onAction) override;

private:
    struct Request {
        DesktopNotification notification;
        ActionHandler onAction;
        std::promise<bool> shown;
    };

    void run();

    const std::string appName_;
    const std::string desktopEntry_;
    const std::string icon_;
    int wakeFd_ = -1;  // an eventfd: a request is queued, or the thread is to stop

    // Guarded by mutex_.
    std::mutex mutex_;
    std::deque<Request> requests_;
    bool stopping_ = false;

    std::thread thread_;
};

}  // namespace quorvel
