#pragma once

// NetworkInterfaces from getifaddrs: IPv4 records (address, broadcast address) and the
// AF_PACKET link records (hardware address, link type). An interface counts as physical
// Ethernet when its link type is ARPHRD_ETHER and the kernel backs it with a device
// (<sysfs>/<name>/device exists): wired and Wi-Fi adapters, not bridges, veth pairs,
// docker or VPN links. Stateless; any thread.

#include <filesystem>

#include "platform/network_interfaces.h"

namespace quorvel {

class LinuxNetworkInterfaces final : public NetworkInterfaces {
public:
    // `sysClassNet` is where the kernel lists the interfaces of this network namespace.
    explicit LinuxNetworkInterfaces(std::filesystem::path sysClassNet = "/sys/class/net");

    std::optional<std::vector<InterfaceAddress>> addresses() const override;

private:
    bool backedByDevice(const std::string& name) const;

    std::filesystem::path sysClassNet_;
};

}  // namespace quorvel
