/*
 * Converts between global display space and X root coordinates, and sends pointer input through
 * XTEST. displays() stores the first monitor's corner as the origin; post() adds it to incoming
 * locations and location() subtracts it, so both depend on the monitors as last listed. post() and
 * scroll() end with a flush, because Xlib otherwise keeps requests in its output buffer.
 */
#include "platform/linux/x11/x11_pointer.h"

#include <X11/extensions/XTest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "platform/linux/x11/x11_monitors.h"

namespace quorvel::x11 {

namespace {

// NaN is the one value unequal to itself and becomes 0. Clamping comes before the cast, since
// converting a double beyond int's range is undefined: 1e12 gives 1000000000.
int clampToInt(double v) {
    if (!(v == v)) return 0;
    return static_cast<int>(std::clamp(std::round(v), -1e9, 1e9));
}

}  // namespace

Pointer::Pointer(Display* display)
    : display_(display), screen_(DefaultScreen(display)), root_(RootWindow(display, screen_)) {
    // Called for its side effect: it sets the origin that post() and location() need.
    displays();
}

std::vector<DisplayRect> Pointer::displays() {
    std::vector<Monitor> monitors = listMonitors(display_, false);  // never empty, the primary first
    originX_ = monitors.front().x;
    originY_ = monitors.front().y;
    std::vector<DisplayRect> rects;
    rects.reserve(monitors.size());
    for (const Monitor& m : monitors)
        rects.push_back({double(m.x - originX_), double(m.y - originY_), double(m.width), double(m.height)});
    return rects;
}

void Pointer::post(const MouseEvent& event) {
    // With the origin at x 1920, a location of -100 becomes root x 1820.
    int x = clampToInt(event.location.x + originX_);
    int y = clampToInt(event.location.y + originY_);
    // The motion goes out before any button event, so a click lands at its own location.
    XTestFakeMotionEvent(display_, screen_, x, y, CurrentTime);
    unsigned int button = event.button == MouseButton::left ? Button1 : Button3;
    switch (event.type) {
        case MouseEventType::leftMouseDown:
        case MouseEventType::rightMouseDown:
            XTestFakeButtonEvent(display_, button, True, CurrentTime);
            break;
        case MouseEventType::leftMouseUp:
        case MouseEventType::rightMouseUp:
            XTestFakeButtonEvent(display_, button, False, CurrentTime);
            break;
        case MouseEventType::mouseMoved:
        case MouseEventType::leftMouseDragged:
        case MouseEventType::rightMouseDragged:
            break;  // X tracks held buttons itself: a motion with a button down is a drag
    }
    XFlush(display_);
}

void Pointer::scroll(const ScrollEvent& event) {
    const auto [vertical, horizontal] = wheel_.take(event);
    auto press = [&](unsigned int button, int times) {
        for (int i = 0; i < times; ++i) {
            XTestFakeButtonEvent(display_, button, True, CurrentTime);
            XTestFakeButtonEvent(display_, button, False, CurrentTime);
        }
    };
    // Positive values scroll up and left: buttons 4 and 6.
    press(vertical > 0 ? 4 : 5, std::abs(vertical));
    // The sign picks the button and the magnitude the clicks: -2 presses button 7 twice, while 0
    // also picks 7 but sends nothing.
    press(horizontal > 0 ? 6 : 7, std::abs(horizontal));
    XFlush(display_);
}

std::optional<DisplayPoint> Pointer::location() {
    Window rootReturn = None, child = None;
    int rootX = 0, rootY = 0, winX = 0, winY = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(display_, root_, &rootReturn, &child, &rootX, &rootY, &winX, &winY, &mask))
        return std::nullopt;  // the pointer is on another screen
    return DisplayPoint{double(rootX - originX_), double(rootY - originY_)};
}

}  // namespace quorvel::x11
