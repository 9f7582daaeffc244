// Input through the wlroots virtual pointer and keyboard on a private headless sway,
// checked by what a real Wayland client (wev, which prints every event it gets)
// receives. Each test runs its own sway session.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/linux/wayland/portal_access.h"
#include "platform/linux/wayland/wayland_event_services.h"
#include "platform/linux/wayland/wayland_permissions.h"
#include "tests/platform/linux/wayland/launched_session.h"
#include "tests/platform/linux/wayland/wev_client.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

class WaylandInputIntegration : public ::testing::Test {
protected:
    void SetUp() override {
        QUORVEL_REQUIRE_SESSION(session_, "headless sway session");
        QUORVEL_REQUIRE_SERVICE(std::system("command -v wev >/dev/null 2>&1") == 0, "the wev command");
        wev_ = std::make_unique<test::Wev>(session_.dir());
        // Mapped and focused: it fills the only output.
        ASSERT_TRUE(wev_->waitForWindow(5s)) << wev_->text();
        services_ = WaylandEventServices::openVirtualInput();
        ASSERT_NE(services_, nullptr);
        // The headless seat has no keyboard of its own: ours gives it one, and wev
        // binds it only then. A real seat has one from the start.
        ASSERT_TRUE(wev_->waitFor("keyboard", 5s)) << wev_->text();
        std::this_thread::sleep_for(100ms);
    }

    test::LaunchedSession session_ = test::LaunchedSession::sway(false);
    std::unique_ptr<test::Wev> wev_;
    std::shared_ptr<WaylandEventServices> services_;
};

TEST_F(WaylandInputIntegration, PointerReachesTheClientAtThePositionPosted) {
    EXPECT_TRUE(services_->canPostInput());
    // This session has no portal: no capture, though input needs no grant.
    WaylandPermissions permissions(std::make_shared<PortalAccess>(nullptr, false), services_);
    EXPECT_FALSE(permissions.hasScreenRecording());
    EXPECT_TRUE(permissions.hasAccessibility());
    EXPECT_EQ(services_->activeDisplayBounds(), (std::vector<DisplayRect>{{0, 0, 1920, 1080}}));
    MouseEvent move;
    move.type = MouseEventType::mouseMoved;
    move.location = {300, 200};
    ASSERT_TRUE(services_->postMouseEvent(move));
    EXPECT_TRUE(wev_->waitFor("300.000000, 200.000000")) << wev_->text();
    EXPECT_EQ(services_->cursorLocation(), (DisplayPoint{300, 200}));

    MouseEvent down = move;
    down.type = MouseEventType::leftMouseDown;
    down.location = {640, 360};
    MouseEvent up = down;
    up.type = MouseEventType::leftMouseUp;
    ASSERT_TRUE(services_->postMouseEvent(down));
    ASSERT_TRUE(services_->postMouseEvent(up));
    EXPECT_TRUE(wev_->waitFor("640.000000, 360.000000")) << wev_->text();
    EXPECT_TRUE(wev_->waitFor("button: 272 (left), state: 1 (pressed)")) << wev_->text();
    EXPECT_TRUE(wev_->waitFor("button: 272 (left), state: 0 (released)")) << wev_->text();

    // Down by wheel clicks of 50 pixels, as on X11: 30 pixels are carried until 30
    // more make one click.
    ScrollEvent scroll;
    scroll.wheel1 = -30;
    ASSERT_TRUE(services_->postScrollEvent(scroll));
    ASSERT_TRUE(services_->postScrollEvent(scroll));
    EXPECT_TRUE(wev_->waitFor("discrete: 1")) << wev_->text();
    EXPECT_TRUE(wev_->waitFor("axis: 0 (vertical), value: 15")) << wev_->text();
    EXPECT_EQ(wev_->text().find("value: 30"), std::string::npos) << wev_->text();
}

TEST_F(WaylandInputIntegration, KeysAndTextReachTheClientIncludingCharactersTheLayoutLacks) {
    ASSERT_TRUE(services_->hasKeyboardLayout());
    EXPECT_EQ(services_->translateKey(0, false), u"a");  // the US layout's A key
    EXPECT_EQ(services_->translateKey(0, true), u"A");

    KeyboardEvent a{0, true, {}};
    a.modifiers.shift = true;
    ASSERT_TRUE(services_->postKeyboardEvent(a));
    a.down = false;
    ASSERT_TRUE(services_->postKeyboardEvent(a));
    EXPECT_TRUE(wev_->waitFor("utf8: 'A'")) << wev_->text();

    // "☃" and "ŋ" are on no key of the US keymap: typed through spare keys of ours.
    ASSERT_TRUE(services_->postText(u"q☃ŋ"));
    EXPECT_TRUE(wev_->waitFor("utf8: 'q'")) << wev_->text();
    EXPECT_TRUE(wev_->waitFor("utf8: '☃'")) << wev_->text();
    EXPECT_TRUE(wev_->waitFor("utf8: 'ŋ'")) << wev_->text();

    // After the bindings are forgotten the layout's own keys still type.
    services_->forgetTypedText();
    ASSERT_TRUE(services_->postText(u"z"));
    EXPECT_TRUE(wev_->waitFor("utf8: 'z'")) << wev_->text();
}

}  // namespace
}  // namespace quorvel
