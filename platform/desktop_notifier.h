#pragma once

// The desktop's notification service: a short message in a bubble or the desktop's
// notification list, with buttons (actions) the user may press.

#include <functional>
#include <string>
#include <vector>

namespace quorvel {

struct NotificationAction {
    std::string key;    // handed back when the user picks it
    std::string label;  // the button's text
    bool operator==(const NotificationAction&) const = default;
};

struct DesktopNotification {
    std::string title;
    std::string body;  // may be empty
    std::vector<NotificationAction> actions;
    bool operator==(const DesktopNotification&) const = default;
};

class DesktopNotifier {
public:
    // Runs on the notifier's own thread when the user picks an action, with its key; it
    // must not call back into the notifier.
    using ActionHandler = std::function<void(const std::string& key)>;

    virtual ~DesktopNotifier() = default;
    // Shows the notification. False when no notification service took it (none runs,
    // or it did not answer within a second). Callable from any thread; it may wait
    // that second, so not from the main thread.
    virtual bool notify(const DesktopNotification& notification, ActionHandler onAction) = 0;
};

}  // namespace quorvel
