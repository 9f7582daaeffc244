#pragma once

// The evdev key (linux/input-event-codes.h) at the position of each macOS virtual key
// code on an Apple keyboard. X key codes are evdev codes + 8.

#include <cstdint>
#include <optional>

namespace quorvel::EvdevKeyMap {

// The evdev code of a macOS key code, or none for codes without a key here.
std::optional<int> evdevCode(std::uint16_t macKeyCode);
// Whether some macOS key code lands on this evdev key.
bool hasMacKey(int evdevCode);

inline constexpr int kX11Offset = 8;

}  // namespace quorvel::EvdevKeyMap
