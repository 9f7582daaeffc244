#pragma once

// The id a display goes by towards the phone, the same in the display list, the screen
// capture and the pointer, whichever display server is behind them: derived from the
// name the server gives the monitor (an X RandR output, a Wayland connector), so it
// stays the same across restarts for as long as the monitor keeps its name.

#include <cstdint>
#include <string>

namespace quorvel {

// FNV-1a (32 bits) of the name; never 0, which means "no display".
std::uint32_t displayIdFor(const std::string& outputName);

}  // namespace quorvel
