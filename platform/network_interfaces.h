#pragma once

// The computer's network interface addresses, one entry per address record, as the
// status report and the invite need them.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

struct InterfaceAddress {
    std::string interfaceName;
    bool isUp = false;
    bool isLoopback = false;
    bool canBroadcast = false;
    // The interface is a physical Ethernet-class device (wired or Wi-Fi), not a bridge,
    // virtual pair, container or VPN link.
    bool isPhysicalEthernet = false;
    std::optional<std::array<std::uint8_t, 4>> ipv4;             // an IPv4 address record
    std::optional<std::array<std::uint8_t, 4>> ipv4Broadcast;    // its broadcast address
    std::optional<std::array<std::uint8_t, 6>> hardwareAddress;  // a link-level record with a 6-byte address
    bool operator==(const InterfaceAddress&) const = default;
};

class NetworkInterfaces {
public:
    virtual ~NetworkInterfaces() = default;
    // Every address record of every interface; none when the list cannot be read.
    // May be called from any thread.
    virtual std::optional<std::vector<InterfaceAddress>> addresses() const = 0;
};

}  // namespace quorvel
