#pragma once

// Hexadecimal digits, for the places that write or read bytes as hex text (UUIDs,
// hardware addresses, percent-encoding, JSON escapes, fingerprints).

#include <string_view>

namespace quorvel::Hex {

// The digit for each value 0-15, upper or lower case.
inline constexpr std::string_view upperDigits = "0123456789ABCDEF";
inline constexpr std::string_view lowerDigits = "0123456789abcdef";

// The value of one hex digit of either case; -1 for any other character.
constexpr int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace quorvel::Hex
