#pragma once

// NetworkInterfaces answering with a list a test sets; none makes the read fail.
// Thread-safe.

#include <mutex>

#include "platform/network_interfaces.h"

namespace quorvel {

class FakeNetworkInterfaces final : public NetworkInterfaces {
public:
    FakeNetworkInterfaces() = default;
    explicit FakeNetworkInterfaces(std::vector<InterfaceAddress> entries) : entries_(std::move(entries)) {}

    std::optional<std::vector<InterfaceAddress>> addresses() const override;
    void setAddresses(std::optional<std::vector<InterfaceAddress>> entries);

private:
    mutable std::mutex mutex_;
    std::optional<std::vector<InterfaceAddress>> entries_ = std::vector<InterfaceAddress>{};
};

}  // namespace quorvel
