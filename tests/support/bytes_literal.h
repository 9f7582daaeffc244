#pragma once

#include <string>
#include <string_view>

#include "kit/wire/bytes.h"

namespace quorvel::test {

// "00 0A ff" -> {0x00, 0x0A, 0xFF}; spaces are ignored.
Data hexBytes(std::string_view text);

// {0x00, 0x0A} -> "00 0A"
std::string hexString(ByteView bytes);

inline Data bytesOf(std::string_view text) {
    return Data(text.begin(), text.end());
}

}  // namespace quorvel::test
