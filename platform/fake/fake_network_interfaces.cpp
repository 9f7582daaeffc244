/*
 * The list is copied out under the mutex, so a caller's result stays unchanged when a test sets
 * another.
 */
#include "platform/fake/fake_network_interfaces.h"

namespace quorvel {

std::optional<std::vector<InterfaceAddress>> FakeNetworkInterfaces::addresses() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

void FakeNetworkInterfaces::setAddresses(std::optional<std::vector<InterfaceAddress>> entries) {
    std::lock_guard lock(mutex_);
    entries_ = std::move(entries);
}

}  // namespace quorvel
