// The keymap handling of the Wayland input, on keymaps xkbcommon compiles from its
// layout names (no compositor needed).
#include "platform/linux/wayland/wayland_keymap.h"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon-keysyms.h>

namespace quorvel::wayland {
namespace {

// U+2603, which no layout has on a key: a Unicode keysym.
constexpr std::uint32_t kSnowman = 0x1002603;

TEST(WaylandKeymap, TranslatesMacKeysThroughTheLayout) {
    Keymap us, de;
    ASSERT_TRUE(us.loadLayout("us"));
    ASSERT_TRUE(de.loadLayout("de"));
    EXPECT_EQ(us.translate(0, false), u"a");
    EXPECT_EQ(us.translate(0, true), u"A");
    EXPECT_EQ(us.translate(16, false), u"y");  // the key right of T
    EXPECT_EQ(de.translate(16, false), u"z");
    EXPECT_EQ(us.translate(127, false), u"");  // no key there
    EXPECT_EQ(Keymap().translate(0, false), std::nullopt);
}

// On a keymap of two layouts the tables follow the group in use; a group the keymap
// lacks is its first, and a new keymap keeps the group.
TEST(WaylandKeymap, TablesFollowTheActiveGroup) {
    Keymap keymap;
    ASSERT_TRUE(keymap.loadLayout("us,de"));
    struct Case {
        std::uint32_t group;
        const char16_t* keyRightOfT;
        int keyTypingY;
        std::optional<std::pair<int, bool>> keyTypingSemicolon;
    };
    const Case cases[] = {
        {0, u"y", KEY_Y, std::pair(KEY_SEMICOLON, false)},
        {1, u"z", KEY_Z, std::pair(KEY_COMMA, true)},
        {7, u"y", KEY_Y, std::pair(KEY_SEMICOLON, false)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.group);
        keymap.setGroup(c.group);
        EXPECT_EQ(keymap.translate(16, false), c.keyRightOfT);
        EXPECT_EQ(keymap.keyFor(XKB_KEY_y), std::pair(c.keyTypingY, false));
        EXPECT_EQ(keymap.keyFor(XKB_KEY_semicolon), c.keyTypingSemicolon);
        EXPECT_EQ(keymap.deviceKey(KEY_LEFTSHIFT, true).group, c.group);
        keymap.deviceKey(KEY_LEFTSHIFT, false);
    }
    keymap.setGroup(1);
    ASSERT_TRUE(keymap.load(keymap.text()));
    EXPECT_EQ(keymap.translate(16, false), u"z");
}

TEST(WaylandKeymap, FindsTheKeyAndShiftLevelOfAKeysym) {
    Keymap us;
    ASSERT_TRUE(us.loadLayout("us"));
    EXPECT_EQ(us.keyFor(XKB_KEY_a), std::pair(KEY_A, false));
    EXPECT_EQ(us.keyFor(XKB_KEY_A), std::pair(KEY_A, true));
    EXPECT_EQ(us.keyFor(XKB_KEY_exclam), std::pair(KEY_1, true));
    EXPECT_EQ(us.keyFor(kSnowman), std::nullopt);
}

TEST(WaylandKeymap, SpareKeysTakeKeysymsTheLayoutLacks) {
    Keymap us;
    ASSERT_TRUE(us.loadLayout("us"));
    const auto spares = us.spareKeys();
    ASSERT_GE(spares.size(), 2u);
    auto text = us.withBindings({{spares[0], kSnowman}, {spares[1], XKB_KEY_eng}});
    ASSERT_TRUE(text);
    Keymap bound;
    ASSERT_TRUE(bound.load(*text));
    EXPECT_EQ(bound.keyFor(kSnowman), std::pair(spares[0], false));
    EXPECT_EQ(bound.keyFor(XKB_KEY_eng), std::pair(spares[1], false));
    // The layout's own keys are unchanged.
    EXPECT_EQ(bound.keyFor(XKB_KEY_A), std::pair(KEY_A, true));
    EXPECT_EQ(bound.translate(0, false), u"a");
    // Bound keys are spares no more.
    const auto left = bound.spareKeys();
    EXPECT_EQ(std::count(left.begin(), left.end(), spares[0]), 0);
}

TEST(WaylandKeymap, ARoundTripThroughTheTextKeepsTheKeymap) {
    Keymap us;
    ASSERT_TRUE(us.loadLayout("us"));
    Keymap again;
    ASSERT_TRUE(again.load(us.text()));
    EXPECT_EQ(again.text(), us.text());
    EXPECT_FALSE(again.load("xkb_keymap { this is not a keymap"));
    EXPECT_EQ(again.text(), us.text());  // the old one stays
}

TEST(WaylandKeymap, DeviceModifiersFollowOurKeys) {
    Keymap us;
    ASSERT_TRUE(us.loadLayout("us"));
    const auto shifted = us.deviceKey(KEY_LEFTSHIFT, true);
    EXPECT_NE(shifted.depressed, 0u);
    EXPECT_EQ(us.deviceKey(KEY_A, true).depressed, shifted.depressed);
    us.deviceKey(KEY_A, false);
    EXPECT_EQ(us.deviceKey(KEY_LEFTSHIFT, false).depressed, 0u);
}

}  // namespace
}  // namespace quorvel::wayland
