#pragma once

// Which display server the display-bound services (input, screen capture) talk to,
// decided from what the session says about itself. makeLinuxPlatform builds the back
// end chosen here.

#include <string>

namespace quorvel {

// x11: XTEST input and MIT-SHM capture on the X display; wayland: the screen-sharing
// portal over PipeWire, and input through the RemoteDesktop portal or wlroots virtual
// input (platform/linux/wayland).
enum class DisplayBackend { none, x11, wayland };

// What the session tells about its display server, read from the environment.
struct SessionEnvironment {
    std::string sessionType;     // XDG_SESSION_TYPE: "x11", "wayland", "tty", ... or empty
    std::string waylandDisplay;  // WAYLAND_DISPLAY
    std::string x11Display;      // DISPLAY

    static SessionEnvironment current();
};

struct BackendChoice {
    DisplayBackend display = DisplayBackend::none;
    std::string reason;  // one line for the log: what was chosen and why
};

// Picks the display back end for a session. Pure: it reads nothing but `session`.
BackendChoice chooseBackends(const SessionEnvironment& session);

}  // namespace quorvel
