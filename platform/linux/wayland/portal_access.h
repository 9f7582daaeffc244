#pragma once

// The one screen-sharing portal session of this process, shared by the screen
// capture, the input (on GNOME and KDE the same RemoteDesktop session carries both)
// and the permission checks. The session opens on first need, which may show the
// desktop's dialog; its restore token is kept in the user defaults
// ("screenCastRestoreToken") so that later sessions, in this run or the next, open
// without asking again.
//
// Thread-safe. open() holds the lock while the desktop's dialog is up, so a second
// caller waits for the first answer instead of opening a second dialog.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/linux/wayland/portal_session.h"

namespace quorvel {

class UserDefaults;

class PortalAccess {
public:
    static constexpr const char* kRestoreTokenKey = "screenCastRestoreToken";

    // `remoteDesktop`: open RemoteDesktop sessions (input and picture) rather than
    // ScreenCast ones. `defaults` may be null (nothing is remembered then).
    PortalAccess(std::shared_ptr<UserDefaults> defaults, bool remoteDesktop,
                 PortalSession::Options base = PortalSession::Options{});

    // The open session, or null when there is none (a closed one is dropped).
    std::shared_ptr<PortalSession> current();
    // The open session, opening one when there is none; throws PortalError.
    std::shared_ptr<PortalSession> open();
    // Whether a stored restore token promises a session without a dialog.
    bool canRestore() const;
    bool remoteDesktop() const { return remoteDesktop_; }

private:
    std::shared_ptr<UserDefaults> defaults_;
    const bool remoteDesktop_;
    const PortalSession::Options base_;
    std::mutex openLock_;  // held for a whole open
    mutable std::mutex lock_;
    std::shared_ptr<PortalSession> session_;
};

}  // namespace quorvel
