/*
 * Answers whether the screen may be captured and input posted, and starts the portal exchange when
 * a request finds the answer is no. The answers come from PortalAccess and EventServices at each
 * call; apart from the portal's presence, nothing is remembered here. A request returns the state
 * as it is right after the exchange starts, so a later grant is learnt through the change handler
 * and by asking again. The Opening object links this class to the detached thread.
 */
#include "platform/linux/wayland/wayland_permissions.h"

#include <mutex>
#include <thread>

#include "kit/log/log.h"
#include "platform/event_services.h"
#include "platform/linux/wayland/portal_access.h"
#include "platform/linux/wayland/portal_session.h"

namespace quorvel {

// What the background exchange shares with its owner, which may go before it ends.
struct WaylandPermissions::Opening {
    std::mutex lock;  // guards the fields below
    bool running = false;
    std::function<void()> changed;
};

WaylandPermissions::WaylandPermissions(std::shared_ptr<PortalAccess> access,
                                       std::shared_ptr<EventServices> events)
    : access_(std::move(access)), events_(std::move(events)), opening_(std::make_shared<Opening>()) {}

WaylandPermissions::~WaylandPermissions() {
    // The thread keeps Opening alive by its own reference; an exchange that ends after this finds
    // no handler to call.
    setChangeHandler(nullptr);
}

bool WaylandPermissions::hasScreenRecording() {
    if (!access_) return false;
    if (access_->current() != nullptr || access_->canRestore()) return true;
    // With RemoteDesktop, no open session and nothing to restore, the user still has to be asked.
    if (access_->remoteDesktop()) return false;
    // A portal once there stays: asked until it answers, then remembered.
    if (!screenCastOffered_) screenCastOffered_ = PortalSession::offersScreenCast();
    return screenCastOffered_;
}

bool WaylandPermissions::hasAccessibility() {
    return events_ && events_->canPostInput();
}

// Also applies to an exchange already running, since the handler is read only when it ends.
void WaylandPermissions::setChangeHandler(std::function<void()> handler) {
    std::lock_guard lock(opening_->lock);
    opening_->changed = std::move(handler);
}

void WaylandPermissions::openSessionInBackground() {
    if (!access_) return;
    {
        std::lock_guard lock(opening_->lock);
        if (opening_->running) return;  // the dialog is up already
        // Tested and set under one lock, so of two simultaneous requests only one starts a thread.
        opening_->running = true;
    }
    // A thread of its own: the exchange may wait minutes for the user, which would
    // hold up the shared pool's other work.
    std::thread([access = access_, opening = opening_] {
        try {
            access->open();
        } catch (const PortalError& e) {
            log(LogLevel::info, "capture", std::string("screen sharing not granted: ") + e.what());
        }
        std::function<void()> changed;
        {
            std::lock_guard lock(opening->lock);
            // Cleared before the handler runs, so a handler may request again at once and get a
            // new exchange.
            opening->running = false;
            changed = opening->changed;
        }
        // Called on a copy with the lock released: the mutex is not recursive, and a handler that
        // calls setChangeHandler() would otherwise deadlock. It runs on the exchange's thread,
        // after a refusal as well as a grant.
        if (changed) changed();
    }).detach();
}

bool WaylandPermissions::requestScreenRecording() {
    if (!hasScreenRecording()) openSessionInBackground();
    return hasScreenRecording();
}

bool WaylandPermissions::requestAccessibility() {
    // The RemoteDesktop session carries the input; virtual input needs no grant.
    if (access_ && access_->remoteDesktop() && !hasAccessibility()) openSessionInBackground();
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
