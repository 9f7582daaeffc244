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
    // A Wayland session picks the Wayland back end here once it exists; until then the
    // X11 one serves through XWayland, which reaches only X clients.
    if (wayland) {
        if (!session.x11Display.empty())
            return {DisplayBackend::x11, "Wayland session: X11 back end through XWayland on " +
                                             session.x11Display + " (only X clients are seen and reached)"};
        return {DisplayBackend::none, "Wayland session without XWayland: input and screen capture are off"};
    }
    if (!session.x11Display.empty()) return {DisplayBackend::x11, "X11 back end on " + session.x11Display};
    return {DisplayBackend::none, "no display (DISPLAY is unset): input and screen capture are off"};
}

}  // namespace quorvel
