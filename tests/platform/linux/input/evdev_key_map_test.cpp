// The macOS-to-evdev key table every back end presses keys by.

#include "platform/linux/input/evdev_key_map.h"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <set>

#include "kit/keys/mac_key.h"

namespace quorvel {
namespace {

TEST(EvdevKeyMap, EveryNamedMacKeyHasItsOwnKey) {
    struct Case {
        std::uint16_t mac;
        int evdev;
    } cases[] = {
        {MacKey::returnKey, KEY_ENTER},
        {MacKey::tab, KEY_TAB},
        {MacKey::space, KEY_SPACE},
        {MacKey::deleteKey, KEY_BACKSPACE},
        {MacKey::escape, KEY_ESC},
        {MacKey::command, KEY_LEFTMETA},
        {MacKey::rightCommand, KEY_RIGHTMETA},
        {MacKey::shift, KEY_LEFTSHIFT},
        {MacKey::option, KEY_LEFTALT},
        {MacKey::control, KEY_LEFTCTRL},
        {MacKey::forwardDelete, KEY_DELETE},
        {MacKey::home, KEY_HOME},
        {MacKey::end, KEY_END},
        {MacKey::pageUp, KEY_PAGEUP},
        {MacKey::pageDown, KEY_PAGEDOWN},
        {MacKey::leftArrow, KEY_LEFT},
        {MacKey::upArrow, KEY_UP},
        {0, KEY_A},
        {12, KEY_Q},
        {16, KEY_Y},
        {6, KEY_Z},
        {44, KEY_SLASH},
        {50, KEY_GRAVE},
    };
    for (const auto& c : cases) EXPECT_EQ(EvdevKeyMap::evdevCode(c.mac), c.evdev) << c.mac;
    // KEY_F1 to KEY_F10 are consecutive, but KEY_F11 does not follow them: i = 9 gives 59 + 9 =
    // 68, i = 10 gives 87, while 69 is Num Lock.
    for (std::size_t i = 0; i < MacKey::functionKeys.size(); ++i)
        EXPECT_EQ(EvdevKeyMap::evdevCode(MacKey::functionKeys[i]),
                  i < 10 ? KEY_F1 + int(i) : KEY_F11 + int(i - 10));

    // No two key codes share a key; every usANSI character has one.
    std::set<int> used;
    int mapped = 0;
    // The range goes well past 127, so a stray mapping at a high code is caught as well.
    for (std::uint16_t mac = 0; mac < 200; ++mac) {
        // Tests whether a code is present, not whether it is nonzero; a key mapped to KEY_RESERVED
        // (0) would enter here and fail hasMacKey below.
        if (auto code = EvdevKeyMap::evdevCode(mac)) {
            // insert reports false for a value already in the set, which means that two macOS
            // codes press the same key.
            EXPECT_TRUE(used.insert(*code).second) << "mac " << mac;
            // hasMacKey has to agree with the table in this direction too: whatever evdevCode
            // returns counts as taken, and so is not free for a spare key code.
            EXPECT_TRUE(EvdevKeyMap::hasMacKey(*code)) << "mac " << mac;
            ++mapped;
        }
    }
    for (const auto& [character, mac] : MacKey::usANSI())
        EXPECT_TRUE(EvdevKeyMap::evdevCode(mac)) << character;
    // Codes with no counterpart give an empty optional, not a key code of 0.
    EXPECT_FALSE(EvdevKeyMap::evdevCode(52));
    EXPECT_FALSE(EvdevKeyMap::evdevCode(63));  // fn
    EXPECT_FALSE(EvdevKeyMap::evdevCode(128));
    // Keys no macOS key code lands on (where spare key codes may be bound).
    for (int evdev : {KEY_RESERVED, KEY_ZENKAKUHANKAKU, KEY_MACRO, -1, KEY_MAX + 1})
        EXPECT_FALSE(EvdevKeyMap::hasMacKey(evdev)) << evdev;
}

}  // namespace
}  // namespace quorvel
