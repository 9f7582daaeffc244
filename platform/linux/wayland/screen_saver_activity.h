#pragma once

// Tells the desktop's screen saver that the user is active, as a key press would:
// org.freedesktop.ScreenSaver.SimulateUserActivity on the session bus (KDE Plasma and
// other desktops offer it, at /ScreenSaver or /org/freedesktop/ScreenSaver), which
// ends a running screen saver and turns a blanked screen back on. A desktop without
// that service is not started for it. The call is sent without waiting for a reply;
// safe from any thread.

namespace quorvel::wayland {

// Whether the call was sent (a screen saver service is there).
bool simulateScreenSaverActivity();

}  // namespace quorvel::wayland
