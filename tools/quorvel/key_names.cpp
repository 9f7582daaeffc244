/*
 * Translates typed key names, macOS virtual key codes and USB HID usages. Two hash maps, one for
 * each direction, are built on first use from MacKey's US ANSI table and the named rows, and
 * code(), name() and allNames() only read them. parseChord() splits its text at '+', sets modifier
 * words apart with modifier() and looks the remaining part up with code(). fromHIDUsage() does not
 * touch the maps: it asks MacKey first and then a small table of its own.
 */
#include "tools/quorvel/key_names.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <unordered_map>

#include "kit/keys/mac_key.h"

namespace quorvel::KeyNames {
namespace {

// The names are views, so they must point at storage that outlives the rows, as string literals
// do.
struct Row {
    std::uint16_t code;
    std::vector<std::string_view> names;  // the first is the one printed
};

// Named keys. Letters, digits and punctuation come from MacKey::usANSI.
const std::vector<Row>& namedRows() {
    static const std::vector<Row> rows = [] {
        std::vector<Row> r = {
            {MacKey::returnKey, {"return", "enter"}},
            {MacKey::tab, {"tab"}},
            {MacKey::space, {"space"}},
            {MacKey::deleteKey, {"delete", "backspace"}},
            {MacKey::escape, {"escape", "esc"}},
            {MacKey::command, {"cmd", "command", "super", "meta"}},
            {MacKey::shift, {"shift"}},
            {MacKey::capsLock, {"capslock"}},
            {MacKey::option, {"alt", "option", "opt"}},
            {MacKey::control, {"ctrl", "control"}},
            {MacKey::rightCommand, {"rightcmd", "rightcommand", "rightsuper"}},
            {MacKey::rightShift, {"rightshift"}},
            {MacKey::rightOption, {"rightalt", "rightoption", "altgr"}},
            {MacKey::rightControl, {"rightctrl", "rightcontrol"}},
            {MacKey::forwardDelete, {"forwarddelete", "del"}},
            {MacKey::home, {"home"}},
            {MacKey::end, {"end"}},
            {MacKey::pageUp, {"pageup", "pgup"}},
            {MacKey::pageDown, {"pagedown", "pgdn"}},
            {MacKey::leftArrow, {"left"}},
            {MacKey::rightArrow, {"right"}},
            {MacKey::downArrow, {"down"}},
            {MacKey::upArrow, {"up"}},
            {114, {"help", "insert"}},
            {72, {"volumeup"}},
            {73, {"volumedown"}},
            {74, {"mute"}},
            {10, {"section"}},
            {27, {"minus"}},
            {24, {"equals", "equal"}},
            {33, {"leftbracket"}},
            {30, {"rightbracket"}},
            {42, {"backslash"}},
            {41, {"semicolon"}},
            {39, {"quote", "apostrophe"}},
            {43, {"comma"}},
            {47, {"period"}},
            {44, {"slash"}},
            {50, {"grave", "backtick"}},
            {65, {"kpdecimal"}},
            {67, {"kpmultiply"}},
            {69, {"kpplus"}},
            {71, {"kpclear", "numlock"}},
            {75, {"kpdivide"}},
            {76, {"kpenter"}},
            {78, {"kpminus"}},
            {81, {"kpequals"}},
            {82, {"kp0"}},
            {83, {"kp1"}},
            {84, {"kp2"}},
            {85, {"kp3"}},
            {86, {"kp4"}},
            {87, {"kp5"}},
            {88, {"kp6"}},
            {89, {"kp7"}},
            {91, {"kp8"}},
            {92, {"kp9"}},
        };
        static const std::array<std::string_view, 20> fNames = {
            "f1",  "f2",  "f3",  "f4",  "f5",  "f6",  "f7",  "f8",  "f9",  "f10",
            "f11", "f12", "f13", "f14", "f15", "f16", "f17", "f18", "f19", "f20"};
        // Codes for f13 to f20 in that order, spelled out because they follow no sequence:
        // upper[0], 105, pairs with fNames[12], "f13", and upper[7], 90, with "f20".
        static constexpr std::array<std::uint16_t, 8> upper = {105, 107, 113, 106, 64, 79, 80, 90};
        for (std::size_t i = 0; i < 12; ++i) r.push_back({MacKey::functionKeys[i], {fNames[i]}});
        for (std::size_t i = 0; i < 8; ++i) r.push_back({upper[i], {fNames[12 + i]}});
        return r;
    }();
    return rows;
}

// Several names may lead to one code, but a code prints as one name: "delete" and "backspace"
// share a code, and name() gives "delete" for it.
struct Tables {
    std::unordered_map<std::string, std::uint16_t> byName;
    std::unordered_map<std::uint16_t, std::string> byCode;
};

const Tables& tables() {
    static const Tables t = [] {
        Tables out;
        // The ANSI characters go in before the rows, and neither emplace nor try_emplace replaces
        // an entry, so a character wins as the printed name. If the table has "-" at 27, name(27)
        // gives "-" while "minus" is still accepted as input.
        for (const auto& [character, code] : MacKey::usANSI()) {
            if (character == " ") continue;  // "space" names it
            out.byName.emplace(character, code);
            out.byCode.emplace(code, character);
        }
        for (const auto& row : namedRows()) {
            for (auto n : row.names) out.byName.emplace(std::string(n), row.code);
            out.byCode.try_emplace(row.code, std::string(row.names.front()));
        }
        return out;
    }();
    return t;
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char may hold for bytes outside ASCII.
std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

}  // namespace

// Only the query is lowered, not the table, so a row name added with a capital letter would never
// be found.
std::optional<std::uint16_t> code(std::string_view name) {
    const auto& byName = tables().byName;
    const auto it = byName.find(lowered(name));
    if (it == byName.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> name(std::uint16_t code) {
    const auto& byCode = tables().byCode;
    const auto it = byCode.find(code);
    if (it == byCode.end()) return std::nullopt;
    return it->second;
}

// Each word here must also be a name in namedRows(), because parseChord() may look it up with
// code() and use the result unchecked. The right-hand names such as "rightcmd" are not modifier
// words, so in a chord they count as the key.
std::optional<KeyModifiers> modifier(std::string_view word) {
    const std::string w = lowered(word);
    if (w == "cmd" || w == "command" || w == "super" || w == "meta") return KeyModifiers::command;
    if (w == "ctrl" || w == "control") return KeyModifiers::control;
    if (w == "alt" || w == "opt" || w == "option") return KeyModifiers::option;
    if (w == "shift") return KeyModifiers::shift;
    return std::nullopt;
}

std::optional<Chord> parseChord(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        // The last part runs to the end of the text, so a text without '+' is a single part. Empty
        // text, "cmd+" and "cmd++c" each yield an empty part, which the next loop rejects.
        const std::size_t plus = text.find('+', start);
        std::string_view part = text.substr(start, plus == std::string_view::npos ? plus : plus - start);
        // "+" itself is no US ANSI key (it is shift and "="), so a '+' always separates.
        parts.push_back(part);
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    Chord chord;
    std::optional<std::uint16_t> key;
    std::vector<KeyModifiers> modifierWords;
    for (auto part : parts) {
        if (part.empty()) return std::nullopt;
        // This test has to come before code(), which knows the modifier names as well: otherwise
        // "cmd+c" would count as two keys and be refused.
        if (const auto m = modifier(part)) {
            modifierWords.push_back(*m);
            continue;
        }
        const auto c = code(part);
        if (!c || key) return std::nullopt;
        key = c;
    }
    if (!key) {
        // Only modifier words: the last one is the key, the others hold it.
        if (modifierWords.empty()) return std::nullopt;
        // "ctrl+shift" becomes the shift key with control held. The last part is a modifier word
        // here, so code() finds it, and pop_back() keeps the key from also being listed as its own
        // modifier.
        key = code(parts.back());
        modifierWords.pop_back();
    }
    chord.code = *key;
    for (auto m : modifierWords) chord.modifiers.insert(m);
    return chord;
}

// The hash map has no defined order, so sorting makes the output the same on every run. Aliases
// and single characters are included.
std::vector<std::string> allNames() {
    std::vector<std::string> out;
    for (const auto& [n, c] : tables().byName) out.push_back(n);
    std::sort(out.begin(), out.end());
    return out;
}

// MacKey's answer takes precedence, and the extra table serves only usages it does not know. There
// 0x68 gives 105, the code that "f13" has, so both routes agree. A usage in neither table gives
// nothing.
std::optional<std::uint16_t> fromHIDUsage(int usage) {
    static const std::unordered_map<int, std::uint16_t> extra = {
        {0x49, 114},                                                                 // Insert: Help
        {0x53, 71},  {0x54, 75},  {0x55, 67},  {0x56, 78},  {0x57, 69}, {0x58, 76},  // keypad
        {0x59, 83},  {0x5A, 84},  {0x5B, 85},  {0x5C, 86},  {0x5D, 87}, {0x5E, 88}, {0x5F, 89},
        {0x60, 91},  {0x61, 92},  {0x62, 82},  {0x63, 65},  {0x67, 81}, {0x64, 10},  // ISO key
        {0x68, 105}, {0x69, 107}, {0x6A, 113}, {0x6B, 106}, {0x6C, 64}, {0x6D, 79},  // F13..
        {0x6E, 80},  {0x6F, 90},                                                     // ..F20
        {0x75, 114},                                                                 // Help
        {0x7F, 74},  {0x80, 72},  {0x81, 73},                                        // volume
    };
    if (const auto c = MacKey::fromHIDUsage(usage)) return c;
    const auto it = extra.find(usage);
    if (it == extra.end()) return std::nullopt;
    return it->second;
}

}  // namespace quorvel::KeyNames
