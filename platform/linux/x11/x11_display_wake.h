#pragma once

// Turns the X display on: resets the screen saver and, when the server has DPMS, forces
// the monitor on. Opens its own connection to `displayName` (empty: $DISPLAY) for the call;
// false when there is no display to talk to.

#include <string>

namespace quorvel::X11DisplayWake {

bool wake(const std::string& displayName = {});

}  // namespace quorvel::X11DisplayWake
