/*
 * Checks how the Wayland code reads its surroundings, with literal input in place of a live
 * session: environment variables become a session kind and an input method, and output lists and
 * portal streams become display entries. The output() helper builds the monitors that the later
 * tests pass to entriesFor, either with null for the streams, which gives an entry for each
 * output, or with a stream list, which limits the entries to what was shared. Expected ids come
 * from displayIdFor on the output's name, which holds capture and display list to the same ids.
 */
#include "platform/linux/wayland/wayland_session.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/linux/display_id.h"
#include "platform/linux/wayland/portal_session.h"
#include "platform/linux/wayland/wayland_display_list.h"
#include "platform/linux/wayland/wayland_screen_capture.h"

namespace quorvel {
namespace {

using Kind = WaylandSession::Kind;
using Input = WaylandSession::Input;

TEST(WaylandSession, DetectsTheDisplayServerAndTheDesktopsInput) {
    struct Case {
        std::map<std::string, std::string> env;
        Kind kind;
        Input input;
    };
    // The cases that name no desktop expect probe, whatever the session kind. A type such as tty
    // is neither kind, so the display variables decide, and WAYLAND_DISPLAY beats DISPLAY.
    const Case cases[] = {
        {{{"XDG_SESSION_TYPE", "wayland"}, {"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"}},
         Kind::wayland,
         Input::remoteDesktopPortal},
        {{{"XDG_SESSION_TYPE", "wayland"}, {"XDG_CURRENT_DESKTOP", "KDE"}},
         Kind::wayland,
         Input::remoteDesktopPortal},
        {{{"XDG_SESSION_TYPE", "wayland"}, {"XDG_CURRENT_DESKTOP", "sway"}},
         Kind::wayland,
         Input::virtualInput},
        {{{"XDG_SESSION_TYPE", "wayland"}}, Kind::wayland, Input::probe},
        // The session type wins over a display variable of the other kind.
        {{{"XDG_SESSION_TYPE", "x11"}, {"WAYLAND_DISPLAY", "wayland-0"}}, Kind::x11, Input::probe},
        {{{"XDG_SESSION_TYPE", "tty"}, {"WAYLAND_DISPLAY", "wayland-1"}, {"DISPLAY", ":0"}},
         Kind::wayland,
         Input::probe},
        {{{"DISPLAY", ":0"}, {"XDG_CURRENT_DESKTOP", "GNOME"}}, Kind::x11, Input::remoteDesktopPortal},
        {{}, Kind::none, Input::probe},
    };
    for (const auto& c : cases) {
        // The lookup reads the case's own map, so the environment of the machine running the test
        // has no say. An unset variable gives null, as getenv does, and the returned pointer stays
        // valid because the map outlives the call.
        const auto s = WaylandSession::detect([&](const char* name) -> const char* {
            auto found = c.env.find(name);
            return found == c.env.end() ? nullptr : found->second.c_str();
        });
        EXPECT_EQ(s.kind, c.kind) << s.describe();
        EXPECT_EQ(s.input, c.input) << s.describe();
    }
}

TEST(PortalSession, RequestPathsFollowTheCallersUniqueName) {
    // The leading colon is dropped and the dot becomes an underscore, as a D-Bus object path
    // allows neither: :1.42 turns into 1_42.
    EXPECT_EQ(PortalSession::requestPath(":1.42", "quorvel7"),
              "/org/freedesktop/portal/desktop/request/1_42/quorvel7");
}

// x, y, w and h are in the layout's logical units, pw and ph in pixels, so 1512 against 3024 means
// a scale of 2. The description is not set here; tests that depend on it fill it in.
wayland::Output output(std::string name, int x, int y, int w, int h, int pw, int ph) {
    wayland::Output o;
    o.name = std::move(name);
    o.x = x, o.y = y, o.width = w, o.height = h, o.pixelWidth = pw, o.pixelHeight = ph;
    return o;
}

TEST(WaylandScreenCapture, OutputsAreDisplaysRelativeToTheMainOne) {
    // Listed right one first; the one at the origin is the main display.
    const auto entries = WaylandScreenCapture::entriesFor(
        {output("DP-2", 1512, 0, 1920, 1080, 1920, 1080), output("eDP-1", 0, 0, 1512, 982, 3024, 1964)},
        nullptr);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].display.id, displayIdFor("eDP-1"));
    EXPECT_EQ(entries[0].display.bounds, (CaptureRect{0, 0, 1512, 982}));
    EXPECT_EQ(entries[0].display.pointPixelScale, 2.0);
    EXPECT_EQ(entries[1].display.id, displayIdFor("DP-2"));
    EXPECT_EQ(entries[1].display.bounds, (CaptureRect{1512, 0, 1920, 1080}));
    EXPECT_FALSE(entries[0].stream);

    // A layout that does not start at 0,0: the top-left output is the origin.
    const auto shifted = WaylandScreenCapture::entriesFor(
        {output("B", 2000, 100, 800, 600, 800, 600), output("A", 100, 100, 1920, 1080, 1920, 1080)}, nullptr);
    EXPECT_EQ(shifted[0].name, "A");
    // Both outputs shift by A's corner (100, 100): B moves from x 2000 to 1900 and from y 100 to
    // 0.
    EXPECT_EQ(shifted[1].display.bounds, (CaptureRect{1900, 0, 800, 600}));
}

TEST(WaylandScreenCapture, SharedStreamsAreMatchedToOutputsByPositionAndSize) {
    const std::vector<wayland::Output> outputs = {output("eDP-1", 0, 0, 1512, 982, 3024, 1964),
                                                  output("DP-2", 1512, 0, 1920, 1080, 1920, 1080)};
    PortalStream right;
    right.node = 7, right.hasPosition = true, right.x = 1512, right.y = 0, right.hasSize = true;
    right.width = 1920, right.height = 1080;
    PortalStream stray = right;
    // The size is still that of DP-2, so only the x of 5000 keeps this stream from matching it.
    stray.node = 8, stray.x = 5000;
    const std::vector<PortalStream> streams = {right, stray};
    const auto entries = WaylandScreenCapture::entriesFor(outputs, &streams);
    ASSERT_EQ(entries.size(), 2u);  // only what was shared
    EXPECT_EQ(entries[0].display.id, displayIdFor("DP-2"));
    EXPECT_EQ(entries[0].stream->node, 7u);
    // A stream matching no output gets an id of its own, from its place and size.
    EXPECT_EQ(entries[1].display.bounds, (CaptureRect{5000, 0, 1920, 1080}));
    EXPECT_NE(entries[1].display.id, entries[0].display.id);
    EXPECT_EQ(entries[1].name, "Screen");

    // A portal that tells no position: the one stream is the one output.
    PortalStream bare;
    // Only the node is set; with one output and one stream, the pair is matched without a position
    // or size.
    bare.node = 9;
    const std::vector<PortalStream> one = {bare};
    const auto single = WaylandScreenCapture::entriesFor({outputs[0]}, &one);
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0].display.id, displayIdFor("eDP-1"));
    EXPECT_EQ(single[0].stream->node, 9u);
}

TEST(WaylandOutputs, AReadableNameIsTheDescriptionUnlessItSaysNothing) {
    const struct {
        const char* description;
        const char* name;
    } cases[] = {
        {"Dell Inc. DELL U2720Q (DP-1)", "Dell Inc. DELL U2720Q (DP-1)"},
        {"Unknown Unknown Unknown", "DP-1"},  // wlroots' headless outputs
        {" ", "DP-1"},                        // KWin's virtual outputs: no make, no model
        {"", "DP-1"},
    };
    for (const auto& c : cases) {
        auto o = output("DP-1", 0, 0, 1920, 1080, 1920, 1080);
        o.description = c.description;
        // The quotes tell the blank description from the empty one in a failure message.
        EXPECT_EQ(wayland::readableName(o), c.name) << "'" << c.description << "'";
        EXPECT_EQ(WaylandScreenCapture::entriesFor({o}, nullptr).at(0).name, c.name);
    }
}

TEST(WaylandDisplayList, ScreensCarryTheCaptureIdsAndNames) {
    auto o = output("DP-1", 0, 0, 1920, 1080, 1920, 1080);
    o.description = "Dell Inc. DELL U2720Q (DP-1)";
    auto headless = output("HEADLESS-1", 1920, 0, 800, 600, 800, 600);
    headless.description = "Unknown Unknown Unknown";
    const auto screens = WaylandDisplayList::entriesFor({o, headless});
    ASSERT_EQ(screens.size(), 2u);
    EXPECT_EQ(screens[0], (ScreenEntry{displayIdFor("DP-1"), "Dell Inc. DELL U2720Q (DP-1)"}));
    // The description holds nothing but Unknown, so the output's own name stands in.
    EXPECT_EQ(screens[1].name, "HEADLESS-1");
}

}  // namespace
}  // namespace quorvel
