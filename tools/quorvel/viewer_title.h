#pragma once

// The viewer window's title: the computer's name, how fast the picture changes, the
// round-trip time of the last keyframe request and whether the keyboard is grabbed.

#include <optional>
#include <string>

namespace quorvel {

struct ViewerTitle {
    std::string computer;
    int frames = 0;        // pictures shown during the last `seconds`
    double seconds = 1.0;  // > 0
    std::optional<int> roundTripMs;
    bool grabbed = false;

    // "Studio - 30 fps, rtt 12 ms"; a screen that sent no picture in that time is
    // "still" (the companion sends nothing while nothing changes), not "0 fps".
    std::string text() const;
};

}  // namespace quorvel
