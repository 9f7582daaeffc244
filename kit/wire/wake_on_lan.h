#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "kit/wire/bytes.h"

// Wake-on-LAN magic packets, built by the phone from a `WakeTarget`'s hardware address.
namespace quorvel::WakeOnLAN {

// The UDP destination port for magic packets.
inline constexpr std::uint16_t port = 9;

// Six bytes of 0xFF, then the 6-byte hardware address sixteen times.
inline constexpr std::size_t packetSize = 102;

// The magic packet for a hardware address written as six hexadecimal groups separated by
// ":" or "-" (mixed freely; empty groups from doubled, leading or trailing separators are
// skipped). Each group is one or more hex digits, optionally after a "+", worth at most
// 0xFF. Nothing for any other text.
std::optional<Data> magicPacket(std::string_view hardwareAddress);

}  // namespace quorvel::WakeOnLAN
