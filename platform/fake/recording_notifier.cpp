/*
 * Stores each accepted notification and its handler at the same index of two lists, so a position
 * in shown() is what pick() expects. A refused notification takes no index.
 */
#include "platform/fake/recording_notifier.h"

namespace quorvel {

bool RecordingNotifier::notify(const DesktopNotification& notification, ActionHandler onAction) {
    std::lock_guard lock(mutex_);
    if (!available_) return false;
    shown_.push_back(notification);
    handlers_.push_back(std::move(onAction));
    return true;
}

void RecordingNotifier::setAvailable(bool available) {
    std::lock_guard lock(mutex_);
    available_ = available;
}

std::vector<DesktopNotification> RecordingNotifier::shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

bool RecordingNotifier::pick(std::size_t index, const std::string& key) {
    ActionHandler handler;
    {
        std::lock_guard lock(mutex_);
        if (index >= handlers_.size() || !handlers_[index]) return false;
        // Copied so that it can run unlocked: a handler may call notify(), which locks mutex_ and
        // can reallocate handlers_.
        handler = handlers_[index];
    }
    handler(key);
    return true;
}

}  // namespace quorvel
