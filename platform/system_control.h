#pragma once

// The computer-wide commands the phone can ask for. Each is best effort: it issues the
// request and returns; a refusal (no session manager, not permitted) is silently
// nothing. Calls may block briefly (a D-Bus round trip) and may come from any thread.

namespace quorvel {

class SystemControl {
public:
    virtual ~SystemControl() = default;

    // Locks the user's session.
    virtual void lockScreen() = 0;
    // Suspends the computer.
    virtual void sleep() = 0;
    // Turns the display on and counts as user activity (resets the screen saver).
    virtual void wakeDisplay() = 0;
};

}  // namespace quorvel
