#pragma once

// SystemControl for a freedesktop session.
// - lockScreen: logind's Session.Lock of this process's session; the session is found
//   through sd_pid_get_session, $XDG_SESSION_ID, Manager.GetSessionByPID and finally the
//   user's display session (sd_uid_get_display, else the first of the user's sessions in
//   Manager.ListSessions). When logind locks nothing, the screen saver's Lock on the
//   session bus (org.freedesktop.ScreenSaver, then org.gnome.ScreenSaver).
// - sleep: logind's Manager.Suspend(false): never asks for a password; a refusal by
//   polkit is silently nothing.
// - wakeDisplay: the X server's screen saver reset and DPMS force-on (when there is an X
//   display), then the screen saver's SimulateUserActivity where one is running.
// Each call opens its buses anew and waits at most a second per call, so a hung service
// cannot stall the caller for long. Any thread.

#include "platform/system_control.h"

namespace quorvel {

class LogindSystemControl final : public SystemControl {
public:
    void lockScreen() override;
    void sleep() override;
    void wakeDisplay() override;
};

}  // namespace quorvel
