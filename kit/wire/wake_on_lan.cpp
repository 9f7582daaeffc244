#include "kit/wire/wake_on_lan.h"

#include <array>

#include "kit/wire/hex.h"

namespace quorvel::WakeOnLAN {
namespace {

// One group as an 8-bit value: an optional sign, then one or more hex digits (any number
// of leading zeros). A "-" never reaches here, since it separates groups.
std::optional<std::uint8_t> readGroup(std::string_view piece) {
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    unsigned value = 0;
    for (const char c : piece) {
        const int digit = Hex::digitValue(c);
        if (digit < 0) return std::nullopt;
        value = value * 16 + unsigned(digit);
        if (value > 0xFF) return std::nullopt;
    }
    return std::uint8_t(value);
}

}  // namespace

std::optional<Data> magicPacket(std::string_view hardwareAddress) {
    std::array<std::uint8_t, 6> address{};
    std::size_t groups = 0;
    std::size_t start = 0;
    while (start <= hardwareAddress.size()) {
        std::size_t end = hardwareAddress.find_first_of(":-", start);
        if (end == std::string_view::npos) end = hardwareAddress.size();
        const std::string_view piece = hardwareAddress.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        if (groups == address.size()) return std::nullopt;  // a seventh group
        const auto value = readGroup(piece);
        if (!value) return std::nullopt;
        address[groups++] = *value;
    }
    if (groups != address.size()) return std::nullopt;

    Data packet;
    packet.reserve(packetSize);
    packet.insert(packet.end(), 6, 0xFF);
    for (int copy = 0; copy < 16; ++copy) packet.insert(packet.end(), address.begin(), address.end());
    return packet;
}

}  // namespace quorvel::WakeOnLAN
