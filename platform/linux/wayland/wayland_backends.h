#pragma once

// The back ends of a Wayland session, made together because they share the one
// screen-sharing portal session: screen capture (ScreenCast portal and PipeWire),
// input (wlroots virtual input, or the RemoteDesktop portal on the same session),
// the permission checks and the screen list. makeLinuxPlatform calls this when
// WaylandSession::current() says Wayland, and keeps the X11 back ends otherwise.

#include <memory>
#include <string>

#include "kit/dispatch/clocks.h"
#include "platform/display_list.h"
#include "platform/event_services.h"
#include "platform/linux/wayland/wayland_session.h"
#include "platform/permissions.h"
#include "platform/screen_capture.h"

namespace quorvel {

class PortalAccess;
class UserDefaults;

struct WaylandBackends {
    std::shared_ptr<PortalAccess> portal;
    std::shared_ptr<ScreenCapture> screenCapture;
    std::shared_ptr<EventServices> events;  // null when the compositor offers no way to post input
    std::shared_ptr<Permissions> permissions;
    std::shared_ptr<DisplayList> displays;
};

// `defaults` keeps the portal's restore token; `hostClock` stamps the frames;
// `display` is the compositor's socket (empty: $WAYLAND_DISPLAY). When no compositor
// answers there, only the permission checks are made (they explain what is missing).
WaylandBackends makeWaylandBackends(const WaylandSession& session, std::shared_ptr<UserDefaults> defaults,
                                    std::shared_ptr<HostClock> hostClock = HostClock::system(),
                                    const std::string& display = {});

}  // namespace quorvel
