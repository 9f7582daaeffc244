#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// UTF-8 checks for text this side sends: names from the system (monitor names, the
// computer's name) are bytes that need not be valid UTF-8, while JSON carries only
// valid UTF-8.
namespace quorvel::Utf8 {

// The length of the well-formed UTF-8 sequence at `text[i]` (i < size), or 0 when it
// is malformed (overlong forms, surrogates and code points above U+10FFFF are).
std::size_t sequenceLength(std::string_view text, std::size_t i);

bool isValid(std::string_view text);

// The text with every byte that does not begin a well-formed sequence replaced by
// U+FFFD; valid text comes back unchanged.
std::string valid(std::string_view text);

}  // namespace quorvel::Utf8
