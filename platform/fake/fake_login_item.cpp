/*
 * Registering and unregistering share one pattern under the mutex: count the call, then fail or
 * change the state. Failed attempts are therefore counted as well, while setEnabled() changes the
 * state without counting and works even when failures are switched on.
 */
#include "platform/fake/fake_login_item.h"

namespace quorvel {

bool FakeLoginItem::isEnabled() {
    std::lock_guard lock(mutex_);
    return enabled_;
}

bool FakeLoginItem::registerItem() {
    std::lock_guard lock(mutex_);
    ++registers_;
    if (failing_) return false;
    enabled_ = true;
    return true;
}

bool FakeLoginItem::unregisterItem() {
    std::lock_guard lock(mutex_);
    ++unregisters_;
    if (failing_) return false;
    enabled_ = false;
    return true;
}

void FakeLoginItem::setEnabled(bool enabled) {
    std::lock_guard lock(mutex_);
    enabled_ = enabled;
}

void FakeLoginItem::setFailing(bool failing) {
    std::lock_guard lock(mutex_);
    failing_ = failing;
}

int FakeLoginItem::registerCalls() const {
    std::lock_guard lock(mutex_);
    return registers_;
}

int FakeLoginItem::unregisterCalls() const {
    std::lock_guard lock(mutex_);
    return unregisters_;
}

}  // namespace quorvel
