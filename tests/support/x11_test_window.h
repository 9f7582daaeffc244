#pragma once

// A mapped top-level window with the keyboard focus, for integration tests that read
// back what the injector clicked and typed, and the character a key press of it types.
// Include after gtest and the project's headers: Xlib's macros (None, KeyPress, ...)
// break them.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

namespace quorvel::test {

class FocusedWindow {
public:
    // Creates the window at (x, y) of the root window, selects `eventMask` (plus
    // StructureNotifyMask), maps it, waits until it is mapped and gives it the focus.
    FocusedWindow(Display* display, int x, int y, unsigned width, unsigned height, long eventMask)
        : display_(display),
          window_(XCreateSimpleWindow(display, DefaultRootWindow(display), x, y, width, height, 0, 0, 0)) {
        XSelectInput(display, window_, eventMask | StructureNotifyMask);
        XMapRaised(display, window_);
        XEvent e;
        do XWindowEvent(display, window_, StructureNotifyMask, &e);
        while (e.type != MapNotify);
        XSetInputFocus(display, window_, RevertToParent, CurrentTime);
        XSync(display, False);
    }
    ~FocusedWindow() {
        XDestroyWindow(display_, window_);
        XSync(display_, False);
    }
    FocusedWindow(const FocusedWindow&) = delete;
    FocusedWindow& operator=(const FocusedWindow&) = delete;

    Window window() const { return window_; }

private:
    Display* display_;
    Window window_;
};

// The keysym a key press types through the display's current core keyboard mapping
// (refresh it on MappingNotify with XRefreshKeyboardMapping): the shifted symbol when
// Shift was down and the key has one.
inline KeySym pressedKeysym(Display* display, const XKeyEvent& press) {
    int perCode = 0;
    KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(press.keycode), 1, &perCode);
    if (syms == nullptr) return NoSymbol;
    bool shifted = (press.state & ShiftMask) != 0;
    KeySym keysym = (shifted && perCode > 1 && syms[1] != NoSymbol) ? syms[1] : syms[0];
    XFree(syms);
    return keysym;
}

// The character a key press types, or 0 for none (Shift, Return, ...).
inline char32_t pressedCharacter(Display* display, const XKeyEvent& press) {
    KeySym keysym = pressedKeysym(display, press);
    if (keysym == XK_Shift_L || keysym == XK_Shift_R) return 0;
    return xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(keysym));
}

}  // namespace quorvel::test
