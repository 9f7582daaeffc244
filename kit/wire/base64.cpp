/*
 * Encodes bytes as Base64 text and decodes only the canonical form. Both directions pack a group
 * into one 24-bit number, three bytes on one side and four 6-bit values on the other. Full groups
 * run in a loop and a shorter last group is handled separately. The decoding table is built at
 * compile time from the encoding alphabet, so the two cannot disagree.
 */
#include "kit/wire/base64.h"

#include <array>

namespace quorvel::Base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Has the top bit set, while real values stop at 63, so OR-ing several entries and testing 0x80
// finds any bad character at once.
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> makeDecodeTable() {
    std::array<std::uint8_t, 256> table{};
    for (auto& entry : table) entry = kInvalid;
    for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
    return table;
}

constexpr std::array<std::uint8_t, 256> kDecode = makeDecodeTable();

}  // namespace

// The caller must provide encodedLength(bytes.size()) characters of room; no terminating NUL is
// written.
void encode(ByteView bytes, char* dst) {
    const std::uint8_t* src = bytes.data();
    std::size_t remaining = bytes.size();
    while (remaining >= 3) {
        const std::uint32_t v = std::uint32_t(src[0]) << 16 | std::uint32_t(src[1]) << 8 | src[2];
        dst[0] = kAlphabet[v >> 18];
        dst[1] = kAlphabet[(v >> 12) & 0x3F];
        dst[2] = kAlphabet[(v >> 6) & 0x3F];
        dst[3] = kAlphabet[v & 0x3F];
        src += 3;
        dst += 4;
        remaining -= 3;
    }
    // One byte fills two characters, the second padded with four zero bits: 0x4D splits into 19
    // and 16, giving "TQ==".
    if (remaining == 1) {
        const std::uint32_t v = std::uint32_t(src[0]) << 16;
        dst[0] = kAlphabet[v >> 18];
        dst[1] = kAlphabet[(v >> 12) & 0x3F];
        dst[2] = '=';
        dst[3] = '=';
    } else if (remaining == 2) {
        const std::uint32_t v = std::uint32_t(src[0]) << 16 | std::uint32_t(src[1]) << 8;
        dst[0] = kAlphabet[v >> 18];
        dst[1] = kAlphabet[(v >> 12) & 0x3F];
        dst[2] = kAlphabet[(v >> 6) & 0x3F];
        dst[3] = '=';
    }
}

std::string encode(ByteView bytes) {
    std::string out(encodedLength(bytes.size()), '\0');
    encode(bytes, out.data());
    return out;
}

std::optional<Data> decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') {
        // The length is a non-zero multiple of 4 here, so the index is in range.
        padding = text[text.size() - 2] == '=' ? 2 : 1;
    }
    // A padded quad is left for the code after the loop. Eight characters ending in "==" give one
    // full quad and 6 - 2 = 4 bytes.
    const std::size_t fullQuads = text.size() / 4 - (padding ? 1 : 0);
    Data out(text.size() / 4 * 3 - padding);
    const auto* src = reinterpret_cast<const unsigned char*>(text.data());
    std::uint8_t* dst = out.data();
    for (std::size_t q = 0; q < fullQuads; ++q, src += 4, dst += 3) {
        const std::uint8_t a = kDecode[src[0]], b = kDecode[src[1]], c = kDecode[src[2]], d = kDecode[src[3]];
        // "=" is not in the table either, so padding inside a full quad is refused here.
        if ((a | b | c | d) & 0x80) return std::nullopt;
        const std::uint32_t v = std::uint32_t(a) << 18 | std::uint32_t(b) << 12 | std::uint32_t(c) << 6 | d;
        dst[0] = std::uint8_t(v >> 16);
        dst[1] = std::uint8_t(v >> 8);
        dst[2] = std::uint8_t(v);
    }
    if (padding == 0) return out;
    // The last quad: two or three alphabet characters, then the padding.
    const std::uint8_t a = kDecode[src[0]], b = kDecode[src[1]];
    const std::uint8_t c = padding == 1 ? kDecode[src[2]] : 0;
    if ((a | b | c) & 0x80) return std::nullopt;
    // "TR==" gives 19 and 17, so v is 0x4D1000; its low 16 bits are not zero and the text is
    // refused.
    const std::uint32_t v = std::uint32_t(a) << 18 | std::uint32_t(b) << 12 | std::uint32_t(c) << 6;
    // Bits that fall into the padding must be zero, or a second text would decode the same.
    if (padding == 2 ? (v & 0xFFFF) != 0 : (v & 0xFF) != 0) return std::nullopt;
    dst[0] = std::uint8_t(v >> 16);
    if (padding == 1) dst[1] = std::uint8_t(v >> 8);
    return out;
}

}  // namespace quorvel::Base64
