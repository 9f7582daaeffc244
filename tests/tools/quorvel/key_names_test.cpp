/*
 * Checks the translation between key names, Mac key codes and HID usages. Chord texts are parsed
 * into one code plus modifiers, and malformed ones must give no result. The other tests walk the
 * tables of characters, names and function keys, so new entries there are covered as well, and
 * compare a list of usages with the expected codes.
 */
#include "tools/quorvel/key_names.h"

#include <gtest/gtest.h>

#include "kit/keys/mac_key.h"

namespace quorvel {
namespace {

using KeyNames::Chord;

// Case does not matter, and several names may share a code, as return and enter do. The last word
// is the key and those before it are modifiers, so shift alone is key 56, and cmd+shift is key 56
// with command held.
TEST(KeyNames, ChordsBecomeKeyCodesAndModifiers) {
    const KeyModifiers cmd = KeyModifiers::command, ctrl = KeyModifiers::control, alt = KeyModifiers::option,
                       shift = KeyModifiers::shift;
    struct Case {
        std::string text;
        Chord chord;
    } cases[] = {
        {"cmd+c", {8, cmd}},
        {"C+CMD", {8, cmd}},
        {"return", {36, {}}},
        {"enter", {36, {}}},
        {"f5", {96, {}}},
        {"f1", {122, {}}},
        {"f12", {111, {}}},
        {"f13", {105, {}}},
        {"f20", {90, {}}},
        {"volumeup", {72, {}}},
        {"volumedown", {73, {}}},
        {"mute", {74, {}}},
        {"ctrl+alt+delete", {51, {ctrl, alt}}},
        {"ctrl+alt+forwarddelete", {117, {ctrl, alt}}},
        {"shift+tab", {48, shift}},
        {"super+space", {49, cmd}},
        {"opt+left", {123, alt}},
        {"up", {126, {}}},
        {"pagedown", {121, {}}},
        {"escape", {53, {}}},
        {"/", {44, {}}},
        {"slash", {44, {}}},
        {"`", {50, {}}},
        {"7", {26, {}}},
        {"kp0", {82, {}}},
        {"kpenter", {76, {}}},
        {"shift", {56, {}}},
        {"cmd+shift", {56, cmd}},
    };
    for (const auto& c : cases) {
        const auto chord = KeyNames::parseChord(c.text);
        ASSERT_TRUE(chord) << c.text;
        EXPECT_EQ(chord->code, c.chord.code) << c.text;
        EXPECT_EQ(chord->modifiers, c.chord.modifiers) << c.text;
    }
}

// A chord needs exactly one key and no empty part: cmd+ lacks the key, +c has an empty modifier
// and a+b has two keys. Function keys end at f20, so f21 is unknown.
TEST(KeyNames, UnknownEmptyOrTwoKeysAreRefused) {
    for (const char* text : {"", "+", "cmd+", "+c", "a+b", "hyper+c", "f21", "cmd++"}) {
        EXPECT_FALSE(KeyNames::parseChord(text)) << text;
    }
}

TEST(KeyNames, EveryUsAnsiCharacterAndNameReadsBackToItsCode) {
    for (const auto& [character, code] : MacKey::usANSI()) {
        // The space character is left out here; the chord test reaches that key by the name space.
        if (character == " ") continue;
        EXPECT_EQ(KeyNames::code(character), code) << character;
    }
    for (const auto& n : KeyNames::allNames()) {
        const auto c = KeyNames::code(n);
        ASSERT_TRUE(c) << n;
        // A code shared by several names prints as just one of them, so the round trip compares
        // codes and not texts.
        const auto printed = KeyNames::name(*c);
        ASSERT_TRUE(printed) << n;
        EXPECT_EQ(KeyNames::code(*printed), c) << n;
    }
    // The table counts from zero and the names from one: index 0 is f1.
    for (std::size_t i = 0; i < MacKey::functionKeys.size(); ++i)
        EXPECT_EQ(KeyNames::name(MacKey::functionKeys[i]), "f" + std::to_string(i + 1));
}

// Code 0 is a real key, so a missing mapping has to be an empty optional and not zero: usage 4
// gives code 0, while usage 0 gives nothing.
TEST(KeyNames, HidUsagesOfTheViewerMapToMacCodes) {
    struct Case {
        int usage;
        std::optional<std::uint16_t> code;
    } cases[] = {
        {4, 0},
        {29, 6},
        {39, 29},
        {40, 36},
        {42, 51},
        {58, 122},
        {69, 111},
        {0x68, 105},
        {0x6F, 90},
        {0x62, 82},
        {0x58, 76},
        {0x59, 83},
        {0x61, 92},
        {0x63, 65},
        {0x7F, 74},
        {0x80, 72},
        {0x81, 73},
        {0x49, 114},
        {0x64, 10},
        {224, 59},
        {227, 55},
        {231, 54},
        {50, std::nullopt},
        {0x65, std::nullopt},
        {0, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(KeyNames::fromHIDUsage(c.usage), c.code) << c.usage;
}

}  // namespace
}  // namespace quorvel
