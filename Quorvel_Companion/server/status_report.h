#pragma once

// The pure parts of what the phone is told about the computer: the display choice in
// the status, and the two readings of the network interfaces (the addresses that go
// into the pairing invite and the wake-on-LAN targets). No state; any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/wire/payloads.h"
#include "platform/network_interfaces.h"

namespace quorvel::StatusReport {

// The phone's own choice if there is one, else the first main display of the list.
std::optional<std::uint32_t> displayChoice(std::optional<std::uint32_t> selected,
                                           const std::optional<std::vector<DisplayOption>>& displays);

// The status as the server holds it: the model's permissions, wake targets and
// displays with the display choice in place of the model's selectedDisplayID.
MacStatus withDisplayChoice(const MacStatus& fromModel, std::optional<std::uint32_t> selected);

// The IPv4 addresses of up, non-loopback interfaces that are physical Ethernet-class
// devices, plus any address in 100.64.0.0/10 (carrier-grade shared addresses, such as
// an overlay network's), without duplicates, sorted as text.
std::vector<std::string> localAddresses(const std::vector<InterfaceAddress>& entries);

// One target per physical Ethernet-class interface that has an IPv4 address with a
// broadcast address (up and broadcast-capable) and a 6-byte hardware address, ordered
// by interface name as text.
std::vector<WakeTarget> wakeTargets(const std::vector<InterfaceAddress>& entries);

// "a.b.c.d".
std::string dottedDecimal(const std::array<std::uint8_t, 4>& address);
// "02:1a:2b:3c:4d:5e".
std::string hardwareText(const std::array<std::uint8_t, 6>& address);
// Whether dotted text reads as four decimal numbers, the first 100 and the second
// 64 to 127.
bool isSharedAddressSpace(const std::string& dotted);

}  // namespace quorvel::StatusReport
