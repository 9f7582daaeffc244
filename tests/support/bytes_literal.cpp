/*
 * Converts between bytes and spaced hex text so that tests can write and compare wire data
 * readably.
 */
#include "tests/support/bytes_literal.h"

#include <stdexcept>

#include "kit/wire/hex.h"

namespace quorvel::test {

Data hexBytes(std::string_view text) {
    Data out;
    // Holds the high digit of a half-read byte, or -1 between bytes. Spaces leave it alone, so "0
    // A" also gives 0x0A.
    int pending = -1;
    for (char c : text) {
        if (c == ' ') continue;
        const int v = Hex::digitValue(c);
        if (v < 0) throw std::invalid_argument("not a hex digit");
        if (pending < 0) {
            pending = v;
        } else {
            // For "A5" this is 10 << 4 | 5, which is 165.
            out.push_back(std::uint8_t(pending << 4 | v));
            pending = -1;
        }
    }
    if (pending >= 0) throw std::invalid_argument("odd number of hex digits");
    return out;
}

std::string hexString(ByteView bytes) {
    constexpr std::string_view digits = Hex::upperDigits;
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out.push_back(' ');
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

}  // namespace quorvel::test
