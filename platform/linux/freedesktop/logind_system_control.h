#pragma once

// SystemControl for a freedesktop session.
// - lockScreen: logind's Session.Lock of this process's session; the session is found
//   through sd_pid_get_session, $XDG_SESSION_ID, Manager.GetSessionByPID and finally the
//   user's display session (sd_uid_get_display, else the first of the user's sessions in
//   Manager.ListSessions). When logind locks nothing, the screen saver's Lock on the
//   session bus (org.freedesktop.ScreenSaver, then org.gnome.ScreenSaver).
// - sleep: logind's Manager.Suspend(false): never asks for a password; a refusal by
//   polkit is silently nothing.
// - wakeDisplay: the display server's own wake, given at construction by whoever chose
//   the display back end (on X the screen saver reset and DPMS force-on), then the
//   screen saver's SimulateUserActivity where one is running.
// Each call opens its buses anew and waits at most a second per call, so a hung service
// cannot stall the caller for long. Any thread.

#include <functional>

#include "platform/system_control.h"

namespace quorvel {

class LogindSystemControl final : public SystemControl {
public:
    // `wakeDisplayServer` runs first in every wakeDisplay(), on the caller's thread; it
    // may be empty when the display server needs nothing beyond the screen saver's call.
    explicit LogindSystemControl(std::function<void()> wakeDisplayServer = {});

    void lockScreen() override;
    void sleep() override;
    void wakeDisplay() override;

private:
    const std::function<void()> wakeDisplayServer_;
};

}  // namespace quorvel
