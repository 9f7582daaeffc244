/*
 * Checks against a running X server that opening and waking work for the default display and for
 * the one DISPLAY names, and that an absent display gives null or false.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/linux/x11/x11_display.h"
#include "platform/linux/x11/x11_display_wake.h"
#include "tests/support/services.h"

namespace quorvel {
namespace {

TEST(X11Display, OpensTheDisplayAndReturnsNullForOneThatIsNotThere) {
    QUORVEL_REQUIRE_SERVICE(std::getenv("DISPLAY") != nullptr, "an X display");
    EXPECT_NE(x11::openDisplay(), nullptr);
    EXPECT_NE(x11::openDisplay(std::getenv("DISPLAY")), nullptr);

    EXPECT_EQ(x11::openDisplay(":4711"), nullptr);  // no server there
}

TEST(X11DisplayWake, WakesTheDisplayItIsGivenAndReportsOneThatIsNotThere) {
    // The variable has to be set, since its value is passed on as the display name below.
    QUORVEL_REQUIRE_SERVICE(std::getenv("DISPLAY") != nullptr, "an X display");
    EXPECT_TRUE(X11DisplayWake::wake());  // $DISPLAY; resets its screen saver (Xvfb has no DPMS)
    EXPECT_TRUE(X11DisplayWake::wake(std::getenv("DISPLAY")));
    EXPECT_FALSE(X11DisplayWake::wake(":4711"));
}

}  // namespace
}  // namespace quorvel
