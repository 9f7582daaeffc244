#pragma once

#include "platform/linux/x11/x11_shm_image.h"

typedef union _XEvent XEvent;

namespace quorvel {

struct X11Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const X11Rect&) const = default;
};

// Which parts of the root window changed (XDamage), and whether the cursor's image
// changed (XFixes cursor notices). Used by one thread with its own display connection.
class X11Damage {
public:
    // Throws CaptureError without the DAMAGE or XFIXES extension.
    X11Damage(Display* display, Window root);
    ~X11Damage();
    X11Damage(const X11Damage&) = delete;
    X11Damage& operator=(const X11Damage&) = delete;

    // Reads every pending event. True when something inside `rect` changed since the
    // last call; `cursorChanged` is set when the cursor's image changed.
    bool drainEvents(const X11Rect& rect, bool& cursorChanged);

private:
    Display* display_;
    Window root_;
    int damageEvent_ = 0, fixesEvent_ = 0;
    unsigned long damage_ = 0;
    unsigned long region_ = 0;
};

}  // namespace quorvel
