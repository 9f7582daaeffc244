#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// A 128-bit identifier (file transfers). Written as upper-case 8-4-4-4-12 text;
// read in either letter case.
struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    // Exactly 36 characters: hex digits with "-" at positions 8, 13, 18 and 23.
    static std::optional<Uuid> parse(std::string_view text);
    // A random (version 4) identifier from the system's secure generator.
    static Uuid random();

    std::string string() const;

    auto operator<=>(const Uuid&) const = default;
};

}  // namespace quorvel
