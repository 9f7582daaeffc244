#pragma once

// The pointer side of the X11 event services: moves and buttons through XTEST, pixel
// scrolling as wheel clicks (WheelClicks), the cursor position, and the displays in global display
// space (root-window coordinates less the primary monitor's origin, from the shared
// monitor listing).
//
// Not thread-safe: X11EventServices calls it under its own lock. Include only from
// platform/linux/x11 sources (it brings in Xlib).

// The interface first: Xlib's macros (KeyPress, None, ...) would break it.
// clang-format off
#include "platform/event_services.h"
#include "platform/linux/input/wheel_clicks.h"
// clang-format on

#include <X11/Xlib.h>

#include <optional>
#include <vector>

namespace quorvel::x11 {

class Pointer {
public:
    explicit Pointer(Display* display);

    // Lists the monitors anew and takes the primary one's origin.
    std::vector<DisplayRect> displays();
    void post(const MouseEvent& event);
    void scroll(const ScrollEvent& event);
    std::optional<DisplayPoint> location();

private:
    Display* display_;
    int screen_;
    Window root_;
    int originX_ = 0, originY_ = 0;
    WheelClicks wheel_;
};

}  // namespace quorvel::x11
