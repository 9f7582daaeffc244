#pragma once

// macOS virtual key codes, as the phone sends them in key events. The phone builds
// its key events from this table; the companion falls back to `usANSI` when a
// shortcut character is not on the current keyboard layout.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace quorvel::MacKey {

// `return` and `delete` are C++ keywords, hence the Key suffix on those two.
inline constexpr std::uint16_t returnKey = 36;
inline constexpr std::uint16_t tab = 48;
inline constexpr std::uint16_t space = 49;
inline constexpr std::uint16_t deleteKey = 51;
inline constexpr std::uint16_t escape = 53;
inline constexpr std::uint16_t command = 55;
inline constexpr std::uint16_t shift = 56;
inline constexpr std::uint16_t capsLock = 57;
inline constexpr std::uint16_t option = 58;
inline constexpr std::uint16_t control = 59;
inline constexpr std::uint16_t rightCommand = 54;
inline constexpr std::uint16_t rightShift = 60;
inline constexpr std::uint16_t rightOption = 61;
inline constexpr std::uint16_t rightControl = 62;
inline constexpr std::uint16_t forwardDelete = 117;
inline constexpr std::uint16_t home = 115;
inline constexpr std::uint16_t end = 119;
inline constexpr std::uint16_t pageUp = 116;
inline constexpr std::uint16_t pageDown = 121;
inline constexpr std::uint16_t leftArrow = 123;
inline constexpr std::uint16_t rightArrow = 124;
inline constexpr std::uint16_t downArrow = 125;
inline constexpr std::uint16_t upArrow = 126;

// F1 to F12, in that order.
inline constexpr std::array<std::uint16_t, 12> functionKeys = {122, 120, 99,  118, 96,  97,
                                                               98,  100, 101, 109, 103, 111};

// Whether the key code is a modifier key held around other keys: Command, Shift,
// Option and Control, left or right. Caps Lock toggles a state and is no such key.
constexpr bool isModifier(std::uint16_t keyCode) {
    switch (keyCode) {
        case command:
        case rightCommand:
        case shift:
        case rightShift:
        case option:
        case rightOption:
        case control:
        case rightControl:
            return true;
        default:
            return false;
    }
}

// The 48 unshifted characters of the US ANSI layout (and the space), each a one-character
// UTF-8 string, to its key code. No capitals, no shifted symbols. Built on first use.
const std::unordered_map<std::string, std::uint16_t>& usANSI();

// The key code of a USB HID keyboard usage (page 7), or none (usage 50 and the keypad
// have none).
std::optional<std::uint16_t> fromHIDUsage(int usage);

}  // namespace quorvel::MacKey
