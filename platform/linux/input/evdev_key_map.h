#pragma once

// The evdev key (linux/input-event-codes.h) at the position of each macOS virtual key
// code on an Apple keyboard, for every back end that presses keys by their evdev codes.
// XKB key codes (those of the X server and of a Wayland compositor's keymap) are evdev
// codes + kXkbOffset.

#include <cstdint>
#include <optional>

namespace quorvel::EvdevKeyMap {

// The evdev code of a macOS key code, or none for codes without a key here.
std::optional<int> evdevCode(std::uint16_t macKeyCode);
// Whether some macOS key code lands on this evdev key.
bool hasMacKey(int evdevCode);

// XKB key code = evdev code + this.
inline constexpr int kXkbOffset = 8;

}  // namespace quorvel::EvdevKeyMap
