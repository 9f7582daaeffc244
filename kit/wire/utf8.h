#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// UTF-8: checks for text this side sends (names from the system, such as monitor
// names and the computer's name, are bytes that need not be valid UTF-8, while JSON
// carries only valid UTF-8), and decoding and encoding one code point.
namespace quorvel::Utf8 {

// The length of the well-formed UTF-8 sequence at `text[i]` (i < size), or 0 when it
// is malformed (overlong forms, surrogates and code points above U+10FFFF are).
std::size_t sequenceLength(std::string_view text, std::size_t i);

bool isValid(std::string_view text);

// The text with every byte that does not begin a well-formed sequence replaced by
// U+FFFD; valid text comes back unchanged.
std::string valid(std::string_view text);

// The code point at `text[i]` (i < size), advancing `i` past it. A byte that does not
// begin a well-formed sequence gives U+FFFD and advances `i` by one.
char32_t decode(std::string_view text, std::size_t& i);

// Appends the UTF-8 form of `codePoint` (at most U+10FFFF) with push_back, so a string
// with room reserved is never reallocated (no copy of a secret is left behind).
void append(std::string& out, char32_t codePoint);

}  // namespace quorvel::Utf8
