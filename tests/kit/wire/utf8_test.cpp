#include "kit/wire/utf8.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

// Each code point at the edges of the 1- to 4-byte forms comes back from its bytes.
TEST(Utf8, AppendAndDecodeRoundTripAtEveryLengthsEdges) {
    for (const char32_t cp :
         {0x00u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFDu, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
        std::string bytes;
        Utf8::append(bytes, cp);
        EXPECT_TRUE(Utf8::isValid(bytes)) << std::hex << std::uint32_t(cp);
        std::size_t i = 0;
        EXPECT_EQ(std::uint32_t(Utf8::decode(bytes, i)), std::uint32_t(cp));
        EXPECT_EQ(i, bytes.size());
    }
}

// A byte that does not begin a well-formed sequence is one U+FFFD, and decoding goes
// on with the next byte.
TEST(Utf8, MalformedBytesDecodeAsOneReplacementEach) {
    struct Case {
        std::string bytes;
        std::u32string decoded;
    } cases[] = {
        {"a\xC3\xA9z", U"a\u00E9z"},
        {"\xC0\xAF", U"\uFFFD\uFFFD"},                      // overlong "/"
        {"\xE0\x80\xAF", U"\uFFFD\uFFFD\uFFFD"},            // overlong, three bytes
        {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},            // a UTF-16 surrogate
        {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {"\xE2\x82", U"\uFFFD\uFFFD"},                      // cut short
        {"\xE2\x82x", U"\uFFFD\uFFFDx"},
        {"\x80", U"\uFFFD"},  // a lone continuation byte
        {"\xF0\x9F\x98\x80!", U"\U0001F600!"},
    };
    for (const auto& c : cases) {
        std::u32string decoded;
        for (std::size_t i = 0; i < c.bytes.size();) decoded += Utf8::decode(c.bytes, i);
        EXPECT_TRUE(decoded == c.decoded) << c.bytes;
    }
}

}  // namespace
}  // namespace quorvel
