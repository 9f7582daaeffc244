/*
 * Keeps one portal session for its callers and carries the restore token from one open to the
 * next. openLock_ is taken before lock_ and covers the whole dialog, while lock_ guards just the
 * session pointer, so current() can answer while another thread waits in open().
 */
#include "platform/linux/wayland/portal_access.h"

#include "kit/log/log.h"
#include "platform/user_defaults.h"

namespace quorvel {

PortalAccess::PortalAccess(std::shared_ptr<UserDefaults> defaults, bool remoteDesktop,
                           PortalSession::Options base)
    : defaults_(std::move(defaults)), remoteDesktop_(remoteDesktop), base_(std::move(base)) {}

std::shared_ptr<PortalSession> PortalAccess::current() {
    std::shared_ptr<PortalSession> session;
    {
        std::lock_guard lock(lock_);
        session = session_;
    }
    if (session && !session->isOpen()) {
        std::lock_guard lock(lock_);
        // Another thread may have stored a new session since the copy was taken, so only the
        // closed one is cleared.
        if (session_ == session) session_.reset();
        return nullptr;
    }
    return session;
}

std::shared_ptr<PortalSession> PortalAccess::open() {
    std::lock_guard opening(openLock_);
    if (auto session = current()) return session;
    PortalSession::Options options = base_;
    options.remoteDesktop = remoteDesktop_;
    if (defaults_) options.restoreToken = defaults_->stringForKey(kRestoreTokenKey);
    // A throw here leaves the stored token and session_ as they were.
    std::shared_ptr<PortalSession> session = PortalSession::open(options);
    if (defaults_) {
        // A token is good for one restore: the new one replaces it.
        if (session->restoreToken())
            defaults_->setString(kRestoreTokenKey, *session->restoreToken());
        else
            defaults_->remove(kRestoreTokenKey);
    }
    std::lock_guard lock(lock_);
    session_ = session;
    return session;
}

bool PortalAccess::canRestore() const {
    return defaults_ && defaults_->stringForKey(kRestoreTokenKey).has_value();
}

}  // namespace quorvel
