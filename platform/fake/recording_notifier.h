#pragma once

// A notification service for tests: it records each notification with its action
// handler, and a test picks an action the way a user would. With `available` false it
// takes nothing, as where no notification service runs.

#include <mutex>
#include <vector>

#include "platform/desktop_notifier.h"

namespace quorvel {

class RecordingNotifier final : public DesktopNotifier {
public:
    bool notify(const DesktopNotification& notification, ActionHandler onAction) override;

    void setAvailable(bool available);
    std::vector<DesktopNotification> shown() const;
    // Runs the action handler of the index-th notification with `key`, as the service's
    // thread would; false when there is no such notification or it has no handler.
    bool pick(std::size_t index, const std::string& key);

private:
    mutable std::mutex mutex_;
    bool available_ = true;
    std::vector<DesktopNotification> shown_;
    std::vector<ActionHandler> handlers_;
};

}  // namespace quorvel
