/*
 * Converts 16-byte identifiers to and from dashed hex text and makes random ones. parse finds the
 * dashes by character position and string by byte index; both describe the same 8-4-4-4-12 shape.
 */
#include "kit/wire/uuid.h"

#include <openssl/rand.h>

#include <cstdlib>

#include "kit/wire/hex.h"

namespace quorvel {
namespace {

bool isDashPosition(std::size_t i) {
    return i == 8 || i == 13 || i == 18 || i == 23;
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    Uuid uuid;
    std::size_t byte = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (isDashPosition(i)) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        // Every group has an even number of digits, so a pair starting here ends inside its group
        // and i + 1 is at most 35.
        const int high = Hex::digitValue(text[i]);
        const int low = Hex::digitValue(text[i + 1]);
        if (high < 0 || low < 0 || isDashPosition(i + 1)) return std::nullopt;
        uuid.bytes[byte++] = std::uint8_t(high << 4 | low);
        i += 2;
    }
    return uuid;
}

Uuid Uuid::random() {
    Uuid uuid;
    // Without random bytes the process ends, as the zero-filled array would otherwise pass for an
    // identifier.
    if (RAND_bytes(uuid.bytes.data(), int(uuid.bytes.size())) != 1) std::abort();
    // The high half of byte 6 becomes version 4 (0xB7 turns into 0x47), and the top two bits of
    // byte 8 become the variant, 10.
    uuid.bytes[6] = std::uint8_t((uuid.bytes[6] & 0x0F) | 0x40);
    uuid.bytes[8] = std::uint8_t((uuid.bytes[8] & 0x3F) | 0x80);
    return uuid;
}

std::string Uuid::string() const {
    constexpr std::string_view digits = Hex::upperDigits;
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0F]);
    }
    return out;
}

}  // namespace quorvel
