/*
 * Table test for the viewer's window title: each row pairs a ViewerTitle's fields with the exact
 * text expected from text().
 */
#include "tools/quorvel/viewer_title.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

// The rate is frames divided by seconds, rounded: 31 / 1.04 = 29.8 shows as 30, while 1 / 2.5 =
// 0.4 is raised to 1.
TEST(ViewerTitle, SaysStillWhenNoPictureCameAndTheRateOtherwise) {
    struct Case {
        ViewerTitle title;
        std::string text;
    } cases[] = {
        {{"Studio", 0, 1.0, std::nullopt, false}, "Studio - still"},
        {{"Studio", 0, 1.2, 14, false}, "Studio - still, rtt 14 ms"},
        {{"Studio", 30, 1.0, 9, false}, "Studio - 30 fps, rtt 9 ms"},
        {{"Studio", 31, 1.04, std::nullopt, false}, "Studio - 30 fps"},
        // One refinement frame in a long interval is a change, not "0 fps".
        {{"Studio", 1, 2.5, std::nullopt, false}, "Studio - 1 fps"},
        {{"Studio", 2, 1.0, std::nullopt, true},
         "Studio - 2 fps (keyboard grabbed: Ctrl+Alt+Shift+G releases)"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.title.text(), c.text);
}

}  // namespace
}  // namespace quorvel
