/*
 * Feeds chooseBackends a table of session settings and checks both the display back end it picks
 * and the explanation it gives.
 */
#include "platform/linux/display_backend.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(ChooseBackendsTest, TheSessionPicksTheDisplayBackEnd) {
    struct Case {
        // The three strings are, in order, the session type, the Wayland display and the X11
        // display, so {"", "", ":1"} means that only DISPLAY is set.
        SessionEnvironment session;
        DisplayBackend expected;
        // A fragment searched for in the reason, so the rest of the wording can change without
        // breaking the case.
        const char* reasonMentions;
    };
    const Case cases[] = {
        {{"x11", "", ":0"}, DisplayBackend::x11, "X11 back end on :0"},
        {{"", "", ":1"}, DisplayBackend::x11, "X11 back end on :1"},  // no session type: trust DISPLAY
        {{"tty", "", ""}, DisplayBackend::none, "no display"},
        {{"", "", ""}, DisplayBackend::none, "no display"},
        // XWayland would reach only X clients: Wayland sessions get the Wayland back end.
        {{"wayland", "wayland-0", ":0"}, DisplayBackend::wayland, "Wayland back end"},
        {{"", "wayland-0", ":0"},
         DisplayBackend::wayland,
         "on wayland-0"},  // WAYLAND_DISPLAY alone means Wayland
        {{"wayland", "wayland-0", ""}, DisplayBackend::wayland, "ScreenCast portal"},
        {{"x11", "wayland-0", ":0"}, DisplayBackend::x11, "X11 back end on :0"},  // the session type wins
    };
    for (const Case& c : cases) {
        // Names the failing row by its inputs, since every row runs through the same two checks.
        const std::string label = "XDG_SESSION_TYPE=" + c.session.sessionType +
                                  " WAYLAND_DISPLAY=" + c.session.waylandDisplay +
                                  " DISPLAY=" + c.session.x11Display;
        const BackendChoice choice = chooseBackends(c.session);
        EXPECT_EQ(choice.display, c.expected) << label;
        EXPECT_NE(choice.reason.find(c.reasonMentions), std::string::npos) << label << ": " << choice.reason;
    }
}

}  // namespace
}  // namespace quorvel
