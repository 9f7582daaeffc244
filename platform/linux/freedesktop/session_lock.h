#pragma once

// Whether the user's session is locked: logind's LockedHint of the current session on
// the system bus, or, where logind does not know, the screen saver's GetActive on the
// session bus (org.freedesktop.ScreenSaver). Each call asks anew and gives up after a
// second per bus, so a hung service cannot stall an unlock for long.

#include <optional>

namespace quorvel::SessionLock {

// logind's LockedHint for this process's session (or the user's graphical session).
std::optional<bool> logindLockedHint();
// org.freedesktop.ScreenSaver's GetActive.
std::optional<bool> screenSaverActive();
// The first answer of the two, false when neither answers.
bool isLocked();

}  // namespace quorvel::SessionLock
