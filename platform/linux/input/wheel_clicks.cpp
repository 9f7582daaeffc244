#include "platform/linux/input/wheel_clicks.h"

#include <algorithm>
#include <cmath>

namespace quorvel {

namespace {

int clicks(double& remainder, std::int32_t pixels) {
    if ((remainder > 0 && pixels < 0) || (remainder < 0 && pixels > 0)) remainder = 0;
    remainder += pixels;
    const double whole = std::trunc(remainder / WheelClicks::pixelsPerWheelClick);
    remainder -= whole * WheelClicks::pixelsPerWheelClick;
    return int(std::clamp(whole, double(-WheelClicks::maxWheelClicksPerEvent),
                          double(WheelClicks::maxWheelClicksPerEvent)));
}

}  // namespace

WheelClicks::Clicks WheelClicks::take(const ScrollEvent& event) {
    return {clicks(remainderY_, event.wheel1), clicks(remainderX_, event.wheel2)};
}

}  // namespace quorvel
