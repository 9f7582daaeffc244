#pragma once

// Whether the user's session is locked: logind's LockedHint of the current session on
// the system bus. That is a positive lock signal: the desktop's locker sets it while
// the lock screen is up and clears it when the user is back. The screen saver's
// GetActive (org.freedesktop.ScreenSaver) is not one: on several desktops it is true
// for a blanked screen that no password guards, where typing a password would put it
// into whatever window has the focus. So without logind's answer the session does not
// count as locked. Each call asks anew and gives up after a second, so a hung service
// cannot stall an unlock for long.
//
// Desktops: GNOME Shell and KDE Plasma (kscreenlocker) set LockedHint from their
// lockers; that is from their sources, not tried on those desktops here. What the
// tests check is our reading of the property from a stand-in for logind. Other
// lockers (xscreensaver, i3lock, slock, ...) may not set it: a session they lock does
// not count as locked, so unlock requests answer alreadyUnlocked and type nothing.

#include <optional>

namespace quorvel::SessionLock {

// logind's LockedHint for this process's session (or the user's graphical session).
std::optional<bool> logindLockedHint();
// org.freedesktop.ScreenSaver's GetActive: only for the log, never a lock signal.
std::optional<bool> screenSaverActive();
// logind's LockedHint; false when logind does not answer.
bool isLocked();

}  // namespace quorvel::SessionLock
