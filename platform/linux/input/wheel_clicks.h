#pragma once

// The phone scrolls in pixels; desktop applications scroll a fixed distance per
// wheel click (GTK and Qt: three lines of about 17 pixels). Every back end turns the
// phone's pixels into wheel clicks here, so one gesture scrolls the same distance on
// X11 and Wayland: 50 pixels make a click, the rest is carried to the next event (and
// dropped when the direction turns).
//
// Not thread-safe: one per pointer, used under its owner's lock.

#include "platform/event_services.h"

namespace quorvel {

class WheelClicks {
public:
    static constexpr double pixelsPerWheelClick = 50;
    // At most this many clicks come out of one scroll event.
    static constexpr int maxWheelClicksPerEvent = 40;

    // Clicks in the phone's directions: positive up and left.
    struct Clicks {
        int vertical = 0, horizontal = 0;
        bool operator==(const Clicks&) const = default;
    };
    Clicks take(const ScrollEvent& event);

private:
    double remainderY_ = 0, remainderX_ = 0;
};

}  // namespace quorvel
