// What the Wayland event services keep for every sink (the modifier keys held around a
// key, the modifier state, characters the layout lacks, the pointer), on a sink that
// records its calls: no compositor needed. The keymap is the default "us" one.

#include "platform/linux/wayland/wayland_event_services.h"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/wayland/input_sink.h"
#include "tests/support/scoped_env.h"

namespace quorvel::wayland {
namespace {

// Records each call as a line; how it types a keysym the layout lacks is chosen.
class RecordingSink final : public InputSink {
public:
    enum class Lacking { keysyms, ownKeymap, neither };
    explicit RecordingSink(Lacking lacking, std::vector<std::string>& calls,
                           std::vector<std::string>& keymaps)
        : lacking_(lacking), calls_(calls), keymaps_(keymaps) {}

    bool canPost() override { return true; }
    bool key(int evdev, bool down) override { return add("key " + std::to_string(evdev) + updown(down)); }
    void modifiers(const Keymap::Modifiers& m) override { add("modifiers " + std::to_string(m.depressed)); }
    bool postsKeysyms() const override { return lacking_ == Lacking::keysyms; }
    bool keysym(std::uint32_t keysym, bool down) override {
        return add("keysym " + std::to_string(keysym) + updown(down));
    }
    bool hasOwnKeymap() const override { return lacking_ == Lacking::ownKeymap; }
    bool setKeymap(const std::string& text) override {
        keymaps_.push_back(text);
        return add("keymap");
    }
    bool motionTo(double x, double y, const std::vector<Output>& outputs) override {
        return add("motionTo " + std::to_string(int(x)) + " " + std::to_string(int(y)) + " of " +
                   std::to_string(outputs.size()));
    }
    bool motion(double dx, double dy) override {
        return add("motion " + std::to_string(int(dx)) + " " + std::to_string(int(dy)));
    }
    bool button(int evdevButton, bool down) override {
        return add("button " + std::to_string(evdevButton) + updown(down));
    }
    bool axis(double dx, double dy) override {
        return add("axis " + std::to_string(int(dx)) + " " + std::to_string(int(dy)));
    }
    void sync() override { add("sync"); }

private:
    static std::string updown(bool down) { return down ? " down" : " up"; }
    bool add(std::string call) {
        calls_.push_back(std::move(call));
        return true;
    }
    Lacking lacking_;
    std::vector<std::string>& calls_;
    std::vector<std::string>& keymaps_;
};

std::string key(int evdev, bool down) {
    return "key " + std::to_string(evdev) + (down ? " down" : " up");
}
std::string mods(int depressed) {
    return "modifiers " + std::to_string(depressed);
}
constexpr int kShiftMask = 1, kControlMask = 4;  // of the "us" keymap

struct WaylandEventServicesTest : ::testing::Test {
    std::shared_ptr<WaylandEventServices> make(RecordingSink::Lacking lacking) {
        auto services = std::make_shared<WaylandEventServices>(
            WaylandEventServices::Tag{}, std::make_unique<RecordingSink>(lacking, calls, keymaps), nullptr,
            "quorvel-no-such-display", lacking == RecordingSink::Lacking::keysyms);
        calls.clear();
        return services;
    }

    test::ScopedEnv layout{"XKB_DEFAULT_LAYOUT", "us"};
    test::ScopedEnv variant{"XKB_DEFAULT_VARIANT", std::nullopt};
    std::vector<std::string> calls, keymaps;
};

// Exactly the wanted modifier keys are down around a key, and the sink hears the
// modifier state each change makes; a modifier the phone holds is lifted around a key
// that does not want it and put back after.
TEST_F(WaylandEventServicesTest, KeysGoWithExactlyTheWantedModifiers) {
    auto services = make(RecordingSink::Lacking::keysyms);
    ASSERT_TRUE(services->postKeyboardEvent({0, true, {.shift = true, .control = true}}));
    EXPECT_EQ(calls, (std::vector<std::string>{key(KEY_LEFTSHIFT, true), mods(kShiftMask),
                                               key(KEY_LEFTCTRL, true), mods(kShiftMask | kControlMask),
                                               key(KEY_A, true), key(KEY_LEFTCTRL, false), mods(kShiftMask),
                                               key(KEY_LEFTSHIFT, false), mods(0)}));

    calls.clear();
    ASSERT_TRUE(services->postKeyboardEvent({56, true, {}}));  // the phone holds Shift itself
    ASSERT_TRUE(services->postKeyboardEvent({0, false, {}}));
    EXPECT_EQ(calls, (std::vector<std::string>{key(KEY_LEFTSHIFT, true), mods(kShiftMask),
                                               key(KEY_LEFTSHIFT, false), mods(0), key(KEY_A, false),
                                               key(KEY_LEFTSHIFT, true), mods(kShiftMask)}));
}

// A character the layout lacks goes as a keysym to a sink that sends keysyms, and is
// bound to a spare key of its own keymap for a sink that has one (the binding goes
// again once typed text is forgotten). A sink with neither types only what the layout has.
TEST_F(WaylandEventServicesTest, ACharacterTheLayoutLacksGoesAsAKeysymOrOnASpareKey) {
    {
        auto services = make(RecordingSink::Lacking::keysyms);
        EXPECT_TRUE(services->postText(u"a\u00e9"));
        EXPECT_EQ(calls, (std::vector<std::string>{key(KEY_A, true), key(KEY_A, false),
                                                   "keysym " + std::to_string(XKB_KEY_eacute) + " down",
                                                   "keysym " + std::to_string(XKB_KEY_eacute) + " up"}));
        EXPECT_TRUE(keymaps.empty());
    }
    {
        calls.clear();
        auto services = make(RecordingSink::Lacking::ownKeymap);
        ASSERT_EQ(keymaps.size(), 1u);  // the device's keymap, sent before its first key
        EXPECT_TRUE(services->postText(u"\u00e9"));
        ASSERT_EQ(keymaps.size(), 2u);
        Keymap bound;
        ASSERT_TRUE(bound.load(keymaps.back()));
        const auto spare = bound.keyFor(XKB_KEY_eacute);
        ASSERT_TRUE(spare);
        EXPECT_EQ(calls,
                  (std::vector<std::string>{"keymap", key(spare->first, true), key(spare->first, false)}));
        EXPECT_EQ(services->translateKey(0, false), u"a");  // our own binding is no layout change

        calls.clear();
        services->forgetTypedText();
        EXPECT_EQ(calls, (std::vector<std::string>{"sync", "keymap"}));
        EXPECT_EQ(keymaps.back(), keymaps.front());
    }
    {
        auto services = make(RecordingSink::Lacking::neither);
        EXPECT_FALSE(services->postText(u"a\u00e9"));
        EXPECT_EQ(calls, (std::vector<std::string>{key(KEY_A, true), key(KEY_A, false)}));
    }
}

// The pointer: a press goes where the event says, then its button; the position is the
// last one the sink took. Scrolling turns the wheels' directions (up and left positive)
// into the axes' (down and right positive); user activity is a zero motion.
TEST_F(WaylandEventServicesTest, PointerScrollAndActivityReachTheSink) {
    auto services = make(RecordingSink::Lacking::keysyms);
    EXPECT_EQ(services->cursorLocation(), std::nullopt);
    ASSERT_TRUE(services->postMouseEvent({MouseEventType::leftMouseDown, {10, 20}, MouseButton::left, 1}));
    ASSERT_TRUE(services->postMouseEvent({MouseEventType::leftMouseDragged, {30, 40}, MouseButton::left}));
    ASSERT_TRUE(services->postMouseEvent({MouseEventType::rightMouseUp, {30, 40}, MouseButton::right, 1}));
    EXPECT_FALSE(services->postMouseEvent(
        {MouseEventType::mouseMoved, {std::numeric_limits<double>::infinity(), 0}, MouseButton::left}));
    ASSERT_TRUE(services->postScrollEvent({3, -2, 0}));
    ASSERT_TRUE(services->declareUserActivity());
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "motionTo 10 20 of 0", "button " + std::to_string(BTN_LEFT) + " down",
                         "motionTo 30 40 of 0", "motionTo 30 40 of 0",
                         "button " + std::to_string(BTN_RIGHT) + " up", "axis 2 -3", "motion 0 0"}));
    EXPECT_EQ(services->cursorLocation(), (DisplayPoint{30, 40}));
}

}  // namespace
}  // namespace quorvel::wayland
