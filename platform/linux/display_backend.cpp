#include "platform/linux/display_backend.h"

#include <cstdlib>

namespace quorvel {
namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

SessionEnvironment SessionEnvironment::current() {
    return {environment("XDG_SESSION_TYPE"), environment("WAYLAND_DISPLAY"), environment("DISPLAY")};
}

BackendChoice chooseBackends(const SessionEnvironment& session) {
    const bool wayland =
        session.sessionType == "wayland" || (session.sessionType != "x11" && !session.waylandDisplay.empty());
    // On Wayland the X11 back end would see and reach only X clients (XWayland):
    // Wayland sessions get the Wayland back end, with or without XWayland.
    if (wayland)
        return {DisplayBackend::wayland,
                "Wayland session" +
                    (session.waylandDisplay.empty() ? std::string() : " on " + session.waylandDisplay) +
                    ": Wayland back end (screen through the ScreenCast portal and PipeWire)"};
    if (!session.x11Display.empty()) return {DisplayBackend::x11, "X11 back end on " + session.x11Display};
    return {DisplayBackend::none, "no display (DISPLAY is unset): input and screen capture are off"};
}

}  // namespace quorvel
