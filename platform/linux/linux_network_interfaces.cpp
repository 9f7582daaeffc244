#include "platform/linux/linux_network_interfaces.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>

#include <cstring>
#include <map>
#include <memory>
#include <system_error>

namespace quorvel {

namespace {

std::array<std::uint8_t, 4> ipv4Bytes(const sockaddr* address) {
    std::array<std::uint8_t, 4> bytes{};
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    std::memcpy(bytes.data(), &in->sin_addr.s_addr, 4);  // network order is the text order
    return bytes;
}

struct IfaddrsDeleter {
    void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

}  // namespace

LinuxNetworkInterfaces::LinuxNetworkInterfaces(std::filesystem::path sysClassNet)
    : sysClassNet_(std::move(sysClassNet)) {}

bool LinuxNetworkInterfaces::backedByDevice(const std::string& name) const {
    // Interface names never hold a '/', but the name comes from the kernel's list only.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return false;
    std::error_code error;
    return std::filesystem::exists(sysClassNet_ / name / "device", error);
}

std::optional<std::vector<InterfaceAddress>> LinuxNetworkInterfaces::addresses() const {
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) return std::nullopt;
    std::unique_ptr<ifaddrs, IfaddrsDeleter> list(raw);

    // The link type is only in the AF_PACKET record; the IPv4 records of the same
    // interface need it too.
    std::map<std::string, unsigned short> linkType;
    for (ifaddrs* entry = raw; entry; entry = entry->ifa_next) {
        if (entry->ifa_name && entry->ifa_addr && entry->ifa_addr->sa_family == AF_PACKET)
            linkType[entry->ifa_name] = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr)->sll_hatype;
    }
    std::map<std::string, bool> physical;
    for (const auto& [name, type] : linkType) physical[name] = type == ARPHRD_ETHER && backedByDevice(name);

    std::vector<InterfaceAddress> result;
    for (ifaddrs* entry = raw; entry; entry = entry->ifa_next) {
        if (entry->ifa_name == nullptr || entry->ifa_addr == nullptr) continue;
        InterfaceAddress item;
        item.interfaceName = entry->ifa_name;
        item.isUp = (entry->ifa_flags & IFF_UP) != 0;
        item.isLoopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
        item.canBroadcast = (entry->ifa_flags & IFF_BROADCAST) != 0;
        auto kind = physical.find(item.interfaceName);
        item.isPhysicalEthernet = kind != physical.end() && kind->second;

        switch (entry->ifa_addr->sa_family) {
            case AF_INET:
                item.ipv4 = ipv4Bytes(entry->ifa_addr);
                // ifa_broadaddr shares its storage with the point-to-point destination;
                // it is a broadcast address only on a broadcast-capable interface.
                if (item.canBroadcast && entry->ifa_broadaddr && entry->ifa_broadaddr->sa_family == AF_INET)
                    item.ipv4Broadcast = ipv4Bytes(entry->ifa_broadaddr);
                break;
            case AF_PACKET: {
                const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
                if (link->sll_halen == 6) {
                    std::array<std::uint8_t, 6> hardware{};
                    std::memcpy(hardware.data(), link->sll_addr, 6);
                    item.hardwareAddress = hardware;
                }
                break;
            }
            default:
                break;  // IPv6 and others: the record with its flags only
        }
        result.push_back(std::move(item));
    }
    return result;
}

}  // namespace quorvel
