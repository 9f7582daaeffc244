#pragma once

// Permissions on a Wayland session. Screen capture goes through the desktop's screen
// sharing portal. On GNOME and KDE (RemoteDesktop sessions) it asks the user once: it
// counts as granted while a portal session is open or a restore token promises one
// without a dialog. The wlroots portal (sway) shares without asking: capture counts
// as granted whenever that portal is there. Input counts as
// granted while the RemoteDesktop portal session is open with a pointer or keyboard
// (GNOME, KDE), or when the compositor offers the wlroots virtual input protocols
// (sway), which need no grant. The requests open the portal session, which shows the
// desktop's dialog, on a thread of their own: they return at once, and the change
// handler is called when the exchange ends (answered, refused or given up), so no
// caller waits on the user. The "open settings" calls explain what the user has to
// do, since no desktop has a settings page for this.
//
// Thread-safe.

#include <atomic>
#include <functional>
#include <memory>

#include "platform/permissions.h"

namespace quorvel {

class EventServices;
class PortalAccess;

class WaylandPermissions final : public Permissions {
public:
    // `events` may be null (no input back end).
    WaylandPermissions(std::shared_ptr<PortalAccess> access, std::shared_ptr<EventServices> events);
    // An exchange still running goes on, and tells no one.
    ~WaylandPermissions() override;

    bool hasScreenRecording() override;
    bool hasAccessibility() override;
    bool requestScreenRecording() override;
    bool requestAccessibility() override;
    std::optional<std::string> openScreenRecordingSettings() override;
    std::optional<std::string> openAccessibilitySettings() override;
    void setChangeHandler(std::function<void()> handler) override;

    struct Opening;

private:
    void openSessionInBackground();

    std::shared_ptr<PortalAccess> access_;
    std::shared_ptr<EventServices> events_;
    std::shared_ptr<Opening> opening_;
    std::atomic<bool> screenCastOffered_{false};
};

}  // namespace quorvel
