#include "platform/linux/wayland/wayland_permissions.h"

#include "kit/log/log.h"
#include "platform/event_services.h"
#include "platform/linux/wayland/portal_access.h"
#include "platform/linux/wayland/portal_session.h"

namespace quorvel {

WaylandPermissions::WaylandPermissions(std::shared_ptr<PortalAccess> access,
                                       std::shared_ptr<EventServices> events)
    : access_(std::move(access)), events_(std::move(events)) {}

bool WaylandPermissions::hasScreenRecording() {
    if (!access_) return false;
    if (access_->current() != nullptr || access_->canRestore()) return true;
    return !access_->remoteDesktop() && PortalSession::offersScreenCast();
}

bool WaylandPermissions::hasAccessibility() {
    return events_ && events_->canPostInput();
}

bool WaylandPermissions::openSession() {
    if (!access_) return false;
    try {
        access_->open();
        return true;
    } catch (const PortalError& e) {
        log(LogLevel::info, "capture", std::string("screen sharing not granted: ") + e.what());
        return false;
    }
}

bool WaylandPermissions::requestScreenRecording() {
    return openSession() || hasScreenRecording();
}

bool WaylandPermissions::requestAccessibility() {
    // The RemoteDesktop session carries the input; virtual input needs no grant.
    if (access_ && access_->remoteDesktop()) openSession();
    return hasAccessibility();
}

std::optional<std::string> WaylandPermissions::openScreenRecordingSettings() {
    return std::string(
        "On Wayland the desktop asks once which screen to share. Approve the screen sharing dialog when it "
        "appears (choose the screen and allow it to be remembered); the companion is not asked again. If no "
        "dialog appears, install xdg-desktop-portal and your desktop's portal (xdg-desktop-portal-gnome, "
        "xdg-desktop-portal-kde or xdg-desktop-portal-wlr) and log in again.");
}

std::optional<std::string> WaylandPermissions::openAccessibilitySettings() {
    if (access_ && access_->remoteDesktop())
        return std::string(
            "On Wayland the pointer and keyboard are shared together with the screen. Approve the remote "
            "desktop dialog when it appears (allow remote interaction); the companion is not asked again.");
    return std::string(
        "This Wayland compositor offers no way for the companion to post input (the wlroots virtual pointer "
        "and keyboard protocols, or a RemoteDesktop portal). Use sway or another wlroots compositor, GNOME "
        "or "
        "KDE Plasma.");
}

}  // namespace quorvel
