/*
 * Checks the numeric key codes that MacKey gives for characters, HID usages and named keys against
 * literals written out here, so a changed constant or table entry fails a test. The tests share no
 * state and can run in any order. Two of them cross-check whole ranges: the character table
 * against a string indexed by code, and the modifier test over all 16-bit values.
 */
#include "kit/keys/mac_key.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <utility>

namespace quorvel {
namespace {

TEST(MacKey, UsANSIHoldsTheUnshiftedCharactersOnly) {
    const auto& table = MacKey::usANSI();
    EXPECT_EQ(table.size(), 48u);
    EXPECT_EQ(table.at("a"), 0);
    EXPECT_EQ(table.at("q"), 12);
    EXPECT_EQ(table.at("/"), 44);
    EXPECT_EQ(table.at(" "), 49);
    EXPECT_EQ(table.at("`"), 50);
    EXPECT_EQ(table.at("'"), 39);
    EXPECT_EQ(table.at("\\"), 42);
    EXPECT_FALSE(table.contains("A"));
    EXPECT_FALSE(table.contains("?"));
    // Every code is used once: no two characters share a key.
    std::set<std::uint16_t> codes;
    for (const auto& [character, code] : table) codes.insert(code);
    // The set drops repeats, so two characters sharing a code would leave 47 entries against the
    // table's 48.
    EXPECT_EQ(codes.size(), table.size());
}

TEST(MacKey, FromHIDUsage) {
    struct Case {
        int usage;
        // Optional because 0 is a real code: usage 4 gives 0, while usage 0 must give no key at
        // all.
        std::optional<std::uint16_t> code;
    } cases[] = {
        {4, 0},
        {29, 6},
        {30, 18},
        {39, 29},
        {58, 122},
        {69, 111},
        {40, 36},
        {42, 51},
        {44, 49},
        {49, 42},
        {56, 44},
        {57, 57},
        {74, 115},
        {76, 117},
        {82, 126},
        {224, 59},
        {227, 55},
        {231, 54},
        {50, std::nullopt},
        {100, std::nullopt},
        {83, std::nullopt},
        {3, std::nullopt},
        {0, std::nullopt},
        {-1, std::nullopt},
        {70, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(MacKey::fromHIDUsage(c.usage), c.code) << "usage " << c.usage;
}

TEST(MacKey, FunctionKeysInOrder) {
    // The codes follow no arithmetic order (122, 120, 99), so the order of this list is what ties
    // F1 to 122 and F12 to 111.
    const std::array<std::uint16_t, 12> fToF12 = {122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111};
    EXPECT_EQ(MacKey::functionKeys, fToF12);
    // HID usages 58 to 69 are F1 to F12.
    for (int usage = 58; usage <= 69; ++usage) {
        EXPECT_EQ(MacKey::fromHIDUsage(usage), fToF12[std::size_t(usage - 58)]) << "usage " << usage;
    }
}

TEST(MacKey, EveryNamedKeyAndCharacterHasTheWireCode) {
    // The phone sends these numbers; a wrong one presses another key.
    const std::pair<std::uint16_t, std::uint16_t> named[] = {
        {MacKey::returnKey, 36},   {MacKey::tab, 48},          {MacKey::space, 49},
        {MacKey::deleteKey, 51},   {MacKey::escape, 53},       {MacKey::command, 55},
        {MacKey::shift, 56},       {MacKey::capsLock, 57},     {MacKey::option, 58},
        {MacKey::control, 59},     {MacKey::rightCommand, 54}, {MacKey::rightShift, 60},
        {MacKey::rightOption, 61}, {MacKey::rightControl, 62}, {MacKey::forwardDelete, 117},
        {MacKey::home, 115},       {MacKey::end, 119},         {MacKey::pageUp, 116},
        {MacKey::pageDown, 121},   {MacKey::leftArrow, 123},   {MacKey::rightArrow, 124},
        {MacKey::downArrow, 125},  {MacKey::upArrow, 126},
    };
    for (const auto& [member, code] : named) EXPECT_EQ(member, code);

    // The characters of key codes 0 to 50 in order; 10, 36 (return) and 48 (tab) have none.
    const char byCode[] = "asdfhgzxcv\0bqweryt123465=97-80]ou[ip\0lj'k;\\,/nm.\0 `";
    std::size_t checked = 0;
    for (std::uint16_t code = 0; code <= 50; ++code) {
        // The position is the code: 'q' stands at 12, so the table must give 12 for it.
        const char c = byCode[code];
        if (c == '\0') continue;
        EXPECT_EQ(MacKey::usANSI().at(std::string(1, c)), code) << "'" << c << "'";
        ++checked;
    }
    // 51 positions less three gaps make 48 lookups, each with a different code, so equal sizes
    // mean the table holds no character missing from the string.
    EXPECT_EQ(checked, MacKey::usANSI().size());
}

// The modifier keys are held by themselves (no modifiers pressed around them); Caps
// Lock, which toggles, and every other key are not among them.
TEST(MacKey, ExactlyTheEightHeldModifierKeysAreModifiers) {
    const std::set<std::uint16_t> modifiers = {54, 55, 56, 58, 59, 60, 61, 62};
    // The counter is wider than a key code because a 16-bit one would wrap from 0xFFFF to 0 and
    // never end the loop.
    for (std::uint32_t code = 0; code <= 0xFFFF; ++code)
        EXPECT_EQ(MacKey::isModifier(std::uint16_t(code)), modifiers.contains(std::uint16_t(code))) << code;
    // Caps Lock is 57, inside the span 54 to 62, so a plain range check would wrongly include it.
    static_assert(!MacKey::isModifier(MacKey::capsLock));
}

}  // namespace
}  // namespace quorvel
