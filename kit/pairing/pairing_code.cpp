/*
 * Makes random pairing secrets, writes bytes as grouped base-32 text, reads such text back, and
 * derives a short hash of a secret. Writing and reading share one alphabet and both move bits
 * through a small accumulator, highest bit first, so parse undoes format for a 16-byte secret. The
 * decoding table is built on first use and only read afterwards; no other state survives a call.
 */
#include "kit/pairing/pairing_code.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "kit/wire/hex.h"

namespace quorvel::PairingCode {
namespace {

constexpr std::string_view alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

struct DecodingTable {
    std::array<std::int8_t, 128> values{};
    DecodingTable() {
        // -1 marks a character outside the alphabet, which parse recognises by its sign. The fill
        // has to come before the real entries are set.
        values.fill(-1);
        for (std::size_t i = 0; i < alphabet.size(); ++i)
            values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
        values['O'] = 0;
        values['I'] = 1;
        values['L'] = 1;
    }
};

const DecodingTable& decodingTable() {
    static const DecodingTable table;  // thread-safe one-time initialisation
    return table;
}

}  // namespace

Data generateSecret() {
    Data secret(secretLength);
    if (RAND_bytes(secret.data(), static_cast<int>(secret.size())) != 1) {
        std::fputs("quorvel: the secure random generator failed; refusing to create a pairing secret\n",
                   stderr);
        std::abort();
    }
    return secret;
}

std::string format(ByteView bytes) {
    std::string symbols;
    // Rounds up to whole symbols: 16 bytes are 128 bits, and (128 + 4) / 5 gives 26.
    symbols.reserve((bytes.size() * 8 + 4) / 5);
    std::uint32_t accumulator = 0;
    int pending = 0;
    for (std::uint8_t byte : bytes) {
        accumulator = (accumulator << 8) | byte;
        pending += 8;
        while (pending >= 5) {
            symbols.push_back(alphabet[(accumulator >> (pending - 5)) & 0x1F]);
            pending -= 5;
            // Drops the bits already written, so at most 4 carry over and the accumulator never
            // holds more than 12 after the next byte.
            accumulator &= (1u << pending) - 1;
        }
    }
    // Left-over bits become the high bits of a last symbol, with zeros below. For 16 bytes, 3 bits
    // remain after 25 symbols and are shifted left by 2.
    if (pending > 0) symbols.push_back(alphabet[(accumulator << (5 - pending)) & 0x1F]);

    std::string grouped;
    grouped.reserve(symbols.size() + symbols.size() / 4);
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        if (i > 0 && i % 4 == 0) grouped.push_back('-');
        grouped.push_back(symbols[i]);
    }
    return grouped;
}

std::optional<Data> parse(std::string_view text) {
    icu::UnicodeString upper =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    upper.toUpper(icu::Locale::getRoot());

    const DecodingTable& table = decodingTable();
    Data out;
    std::uint32_t accumulator = 0;
    int pending = 0;
    // Steps by code point, so a character stored as a surrogate pair is examined once and as a
    // whole.
    for (std::int32_t i = 0; i < upper.length(); i = upper.moveIndex32(i, 1)) {
        const UChar32 c = upper.char32At(i);
        if (c == '-' || u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) continue;
        // The range test must come first, because the table has only 128 entries.
        if (c < 0 || c >= 128 || table.values[static_cast<std::size_t>(c)] < 0) return std::nullopt;
        accumulator =
            (accumulator << 5) | static_cast<std::uint32_t>(table.values[static_cast<std::size_t>(c)]);
        pending += 5;
        if (pending >= 8) {
            out.push_back(static_cast<std::uint8_t>(accumulator >> (pending - 8)));
            pending -= 8;
            accumulator &= (1u << pending) - 1;
        }
    }
    // 26 symbols bring 130 bits, which make 16 bytes with 2 bits left over; 25 symbols make only
    // 15 bytes and are refused.
    if (out.size() != secretLength) return std::nullopt;
    return out;
}

std::string fingerprint(ByteView secret) {
    // Label and secret are hashed as one run of bytes, with no separator or length between them.
    Data input(fingerprintLabel.begin(), fingerprintLabel.end());
    input.insert(input.end(), secret.begin(), secret.end());
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digestLength = 0;
    EVP_Digest(input.data(), input.size(), digest.data(), &digestLength, EVP_sha256(), nullptr);
    constexpr std::string_view hex = Hex::lowerDigits;
    std::string out;
    for (std::size_t i = 0; i < 8; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0xF]);
    }
    return out;
}

}  // namespace quorvel::PairingCode
