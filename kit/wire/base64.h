#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kit/wire/bytes.h"

namespace quorvel::Base64 {

// Standard Base64: the "+" and "/" alphabet, "=" padding, no line breaks.

// The number of characters `encode` writes for `byteCount` bytes.
constexpr std::size_t encodedLength(std::size_t byteCount) {
    return (byteCount + 2) / 3 * 4;
}

// Writes exactly encodedLength(bytes.size()) characters to `out`.
void encode(ByteView bytes, char* out);
std::string encode(ByteView bytes);

// Decodes canonical Base64 only: a length that is a multiple of 4, alphabet characters,
// at most two "=" and only at the end, and zero bits in what padding leaves over (so
// every byte string has exactly one accepted text). Anything else, including white
// space and line breaks, yields nothing.
std::optional<Data> decode(std::string_view text);

}  // namespace quorvel::Base64
