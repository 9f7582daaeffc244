#pragma once

// Key names people type on the command line ("cmd+c", "return", "f5", "volumeup")
// and the keys of a Linux keyboard, both turned into the macOS virtual key codes the
// companion reads. Built on MacKey, so the codes are the ones the phone sends.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/wire/input_event.h"

namespace quorvel::KeyNames {

struct Chord {
    std::uint16_t code = 0;
    KeyModifiers modifiers;
    bool operator==(const Chord&) const = default;
};

// One key name, case-insensitive: letters, digits and the unshifted US punctuation
// ("a", "7", "/"), named keys ("return", "tab", "space", "delete", "escape",
// "forwarddelete", "home", "end", "pageup", "pagedown", "left", "right", "up",
// "down", "help"), "f1".."f20", the modifier keys themselves ("cmd", "shift", ...),
// keypad keys ("kp0".."kp9", "kpenter", ...) and "volumeup", "volumedown", "mute".
std::optional<std::uint16_t> code(std::string_view name);

// The name `code` prints under (the first name of its row); nothing for a code no
// name stands for.
std::optional<std::string> name(std::uint16_t code);

// A modifier word: "cmd"/"command"/"super"/"meta", "ctrl"/"control",
// "alt"/"opt"/"option", "shift".
std::optional<KeyModifiers> modifier(std::string_view word);

// "KEY[+MOD...]" in any order ("cmd+c", "c+cmd", "ctrl+alt+delete"): exactly one key
// and any modifiers. A lone modifier word is its key ("shift"). Nothing when a
// part is unknown, empty or a second key.
std::optional<Chord> parseChord(std::string_view text);

// Every name `code` accepts, for help texts and tests.
std::vector<std::string> allNames();

// The key code for a USB HID keyboard usage (page 7), which is also SDL's scancode
// numbering: MacKey's table plus the keypad, F13-F20 and the volume keys.
std::optional<std::uint16_t> fromHIDUsage(int usage);

}  // namespace quorvel::KeyNames
