/*
 * Checks that x11::openDisplay connects without an argument and with the name in DISPLAY, and
 * returns null for a display number that has no server.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/linux/x11/x11_display.h"
#include "tests/support/services.h"

namespace quorvel {
namespace {

TEST(X11Display, OpensTheDisplayAndReturnsNullForOneThatIsNotThere) {
    QUORVEL_REQUIRE_SERVICE(std::getenv("DISPLAY") != nullptr, "an X display");
    EXPECT_NE(x11::openDisplay(), nullptr);
    EXPECT_NE(x11::openDisplay(std::getenv("DISPLAY")), nullptr);

    EXPECT_EQ(x11::openDisplay(":4711"), nullptr);  // no server there
}

}  // namespace
}  // namespace quorvel
