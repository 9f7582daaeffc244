// Phone scrolling in pixels as wheel clicks, the same for every back end.
#include "platform/linux/input/wheel_clicks.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorvel {
namespace {

TEST(WheelClicks, FiftyPixelsMakeAClickAndTheRestIsCarriedUntilTheDirectionTurns) {
    struct Case {
        const char* what;
        std::vector<ScrollEvent> events;
        std::vector<WheelClicks::Clicks> clicks;
    };
    // In "carried", 30 gives nothing, 60 a click with 10 left, 40 nothing, 50 a click. In the
    // turn, -20 and -30 make -50 and one click; had the 40 been kept, the sum would be -10 and
    // give none.
    const Case cases[] = {
        {"whole clicks", {{100, -150, 0}}, {{2, -3}}},
        {"carried", {{30, 0, 0}, {30, 0, 0}, {30, 0, 0}, {10, 0, 0}}, {{0, 0}, {1, 0}, {0, 0}, {1, 0}}},
        {"carried per axis", {{49, -49, 0}, {1, -1, 0}}, {{0, 0}, {1, -1}}},
        {"a turn drops the carry", {{40, 0, 0}, {-20, 0, 0}, {-30, 0, 0}}, {{0, 0}, {0, 0}, {-1, 0}}},
        {"at most 40 a time", {{1000000, -2147483647, 0}}, {{40, -40}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The carry lives in this object, so each case starts with a new one.
        WheelClicks wheel;
        std::vector<WheelClicks::Clicks> got;
        for (const auto& e : c.events) got.push_back(wheel.take(e));
        EXPECT_EQ(got, c.clicks);
    }
}

}  // namespace
}  // namespace quorvel
