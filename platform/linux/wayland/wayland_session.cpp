/*
 * Classifies the session from a few environment variables, read through a function the caller
 * passes in, so detection itself touches no global state. The display server and the input route
 * are decided independently, the first from the session variables and the second from the desktop
 * names. The variant for the running process reads the real environment and logs the result on
 * each call.
 */
#include "platform/linux/wayland/wayland_session.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "kit/log/log.h"

namespace quorvel {

namespace {

std::string lower(std::string s) {
    // Takes unsigned char because std::tolower is undefined for negative values, which a plain
    // char can hold.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// Splits at colons, lowercases and drops empty items: "ubuntu:GNOME" gives "ubuntu" and "gnome".
std::vector<std::string> desktopNames(const std::string& list) {
    std::vector<std::string> out;
    std::stringstream in(list);
    std::string item;
    while (std::getline(in, item, ':'))
        if (!item.empty()) out.push_back(lower(item));
    return out;
}

}  // namespace

WaylandSession WaylandSession::detect(const std::function<const char*(const char*)>& getenv) {
    const auto value = [&](const char* name) {
        // Unset and empty variables are treated alike from here on.
        const char* v = getenv(name);
        return std::string(v ? v : "");
    };
    WaylandSession s;
    s.desktop = value("XDG_CURRENT_DESKTOP");
    const std::string type = lower(value("XDG_SESSION_TYPE"));
    // Another type, such as "tty", falls through to the display variables. WAYLAND_DISPLAY is
    // tested before DISPLAY because a Wayland session with Xwayland usually sets both.
    if (type == "wayland")
        s.kind = Kind::wayland;
    else if (type == "x11")
        s.kind = Kind::x11;
    else if (!value("WAYLAND_DISPLAY").empty())
        s.kind = Kind::wayland;
    else if (!value("DISPLAY").empty())
        s.kind = Kind::x11;
    // The first known name decides and unknown ones are skipped, so "ubuntu:GNOME" selects the
    // portal. With no known name the input stays at probe.
    for (const auto& name : desktopNames(s.desktop)) {
        if (name == "gnome" || name == "kde" || name == "plasma") {
            s.input = Input::remoteDesktopPortal;
            break;
        }
        if (name == "sway" || name == "wlroots" || name == "hyprland" || name == "river" ||
            name == "wayfire" || name == "labwc") {
            s.input = Input::virtualInput;
            break;
        }
    }
    return s;
}

WaylandSession WaylandSession::current() {
    WaylandSession s = detect([](const char* name) { return std::getenv(name); });
    log(LogLevel::info, "capture", s.describe());
    return s;
}

std::string WaylandSession::describe() const {
    std::string text = "session: ";
    switch (kind) {
        case Kind::wayland:
            text += "Wayland";
            break;
        case Kind::x11:
            text += "X11";
            break;
        case Kind::none:
            text += "no display server";
            break;
    }
    if (!desktop.empty()) text += " (" + desktop + ")";
    // The input route is set from the desktop name even on X11, so it is printed for Wayland only.
    if (kind == Kind::wayland) {
        text += input == Input::remoteDesktopPortal ? ", input through the RemoteDesktop portal"
                : input == Input::virtualInput      ? ", input through wlroots virtual input"
                                                    : ", input through what the compositor offers";
        text += ", screen through the ScreenCast portal";
    }
    return text;
}

}  // namespace quorvel
