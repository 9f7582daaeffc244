#pragma once

// Text helpers for typing: user-perceived characters (extended grapheme clusters),
// full lower-casing for shortcut characters, and UTF-8/UTF-16 conversion. Invalid
// UTF-8 becomes U+FFFD; nothing here throws on bad input.

#include <string>
#include <string_view>
#include <vector>

#include "kit/wire/wipe.h"

namespace quorvel::KeyText {

std::u16string utf16(std::string_view utf8);
std::string utf8(std::u16string_view utf16);

// The string's characters (extended grapheme clusters) in order, each as UTF-8.
std::vector<std::string> characters(std::string_view utf8);

// The text in Unicode normalisation form C, so that canonically equivalent spellings
// (precomposed or decomposed) compare equal; the text unchanged when it cannot be
// normalised. Leaves no copy of the text behind in freed memory.
std::string composed(std::string_view utf8);

// The character a shortcut stands for: the string fully lower-cased (locale-independent),
// its first character, in NFC so that precomposed and decomposed input match. Empty
// when the string is empty.
std::string shortcutCharacter(std::string_view utf8);

// Overwrites the contents so that a secret does not linger in freed memory: the kit's
// wipe, under the name the input code uses.
using quorvel::wipe;

}  // namespace quorvel::KeyText
