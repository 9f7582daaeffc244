/*
 * Chooses the input path first, because that decides what kind of portal session is needed, then
 * hands the one PortalAccess to capture, input and permission checks. When the compositor does not
 * answer, the result holds a permissions object built from null pointers and every other member
 * stays null, so callers must test them.
 */
#include "platform/linux/wayland/wayland_backends.h"

#include "kit/log/log.h"
#include "platform/linux/wayland/portal_access.h"
#include "platform/linux/wayland/wayland_display_list.h"
#include "platform/linux/wayland/wayland_event_services.h"
#include "platform/linux/wayland/wayland_outputs.h"
#include "platform/linux/wayland/wayland_permissions.h"
#include "platform/linux/wayland/wayland_screen_capture.h"
#include "platform/user_defaults.h"

namespace quorvel {

WaylandBackends makeWaylandBackends(const WaylandSession& session, std::shared_ptr<UserDefaults> defaults,
                                    std::shared_ptr<HostClock> hostClock, const std::string& display) {
    WaylandBackends b;
    if (!wayland::compositorAnswers(display)) {
        log(LogLevel::error, "capture", "no Wayland compositor answers: input and screen capture are off");
        b.permissions = std::make_shared<WaylandPermissions>(nullptr, nullptr);
        return b;
    }
    std::shared_ptr<WaylandEventServices> events;
    if (session.input != WaylandSession::Input::remoteDesktopPortal)
        events = WaylandEventServices::openVirtualInput(display);
    // True when the session asks for the portal or when openVirtualInput() returned null; input
    // then has to travel on the portal session.
    const bool remoteDesktop = events == nullptr;
    b.portal = std::make_shared<PortalAccess>(std::move(defaults), remoteDesktop);
    // The portal has to exist by now, since these services post through it.
    if (remoteDesktop) events = WaylandEventServices::openPortal(b.portal, display);
    log(LogLevel::info, "input",
        remoteDesktop ? "input through the RemoteDesktop portal, shared with the screencast session"
                      : "input through the wlroots virtual pointer and keyboard");
    b.events = events;
    b.screenCapture = std::make_shared<WaylandScreenCapture>(b.portal, display, std::move(hostClock));
    b.permissions = std::make_shared<WaylandPermissions>(b.portal, b.events);
    b.displays = std::make_shared<WaylandDisplayList>(display);
    return b;
}

}  // namespace quorvel
