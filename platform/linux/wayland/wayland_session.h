#pragma once

// Which display server this session runs on, and what kind of Wayland desktop, from
// the session's environment: XDG_SESSION_TYPE first ("wayland", "x11"), else
// WAYLAND_DISPLAY or DISPLAY; XDG_CURRENT_DESKTOP names the desktop (a colon-separated
// list, "ubuntu:GNOME", "KDE", "sway").

#include <functional>
#include <optional>
#include <string>

namespace quorvel {

struct WaylandSession {
    enum class Kind { x11, wayland, none };
    // How input reaches a Wayland desktop: the RemoteDesktop portal (GNOME, KDE), the
    // wlroots virtual input protocols (sway and other wlroots compositors), or
    // whichever the compositor offers (an unknown desktop).
    enum class Input { remoteDesktopPortal, virtualInput, probe };

    Kind kind = Kind::none;
    std::string desktop;  // XDG_CURRENT_DESKTOP as given
    Input input = Input::probe;

    // The session of an environment; `getenv` reads one variable (null when unset).
    static WaylandSession detect(const std::function<const char*(const char*)>& getenv);
    // This process's session, logged once it is known.
    static WaylandSession current();

    // One line for the log: what was detected and why.
    std::string describe() const;
};

}  // namespace quorvel
