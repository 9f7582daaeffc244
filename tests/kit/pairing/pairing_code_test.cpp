/*
 * Covers the text form of a pairing secret, its fingerprint and the making of new secrets.
 * PairingCode::format writes bytes as base32 symbols in groups of four, and parse turns typed text
 * back into 16 bytes or gives nullopt. Formatting is checked against fixed vectors first, and
 * later tests use its output as input for parse. The sample secret is shared by several tests and
 * is never modified; the fingerprint test changes copies.
 */
#include "kit/pairing/pairing_code.h"

#include <gtest/gtest.h>

#include <random>

#include "tests/support/bytes_literal.h"

namespace quorvel {
namespace {

using test::bytesOf;

const Data sample = test::hexBytes("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF");

// Joins the extremes, all bits clear and all bits set, with the sample and 50 pseudo-random
// secrets. The fixed seed gives the same secrets on each run, so a failure can be repeated.
std::vector<Data> someSecrets() {
    std::vector<Data> secrets = {Data(16, 0x00), Data(16, 0xFF), sample};
    std::mt19937 random(7);
    for (int i = 0; i < 50; ++i) {
        Data s(16);
        for (auto& b : s) b = static_cast<std::uint8_t>(random());
        secrets.push_back(s);
    }
    return secrets;
}

TEST(PairingCodeTest, Base32Vectors) {
    // Bits are taken five at a time from the top and the last symbol is filled up with zero bits.
    // "f" is 0x66, or 01100110: 01100 is 12, "C", and 110 filled up to 11000 is 24, "R".
    const std::vector<std::pair<std::string, std::string>> vectors = {
        {"", ""},
        {"f", "CR"},
        {"fo", "CSQG"},
        {"foo", "CSQP-Y"},
        {"foob", "CSQP-YRG"},
        {"fooba", "CSQP-YRK1"},
        {"foobar", "CSQP-YRK1-E8"},
        {"abc", "C5H6-6"},
    };
    for (const auto& [input, code] : vectors) EXPECT_EQ(PairingCode::format(bytesOf(input)), code) << input;
    EXPECT_EQ(PairingCode::format(Data(16, 0)), "0000-0000-0000-0000-0000-0000-00");
}

TEST(PairingCodeTest, SecretsFormatIntoSevenGroupsAndParseBack) {
    const std::string alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    for (const Data& secret : someSecrets()) {
        const std::string code = PairingCode::format(secret);
        // 16 bytes are 128 bits, which need 26 symbols; six groups of four and one of two are
        // joined by six hyphens, giving 32 characters.
        ASSERT_EQ(code.size(), 32u) << code;
        for (std::size_t i = 0; i < code.size(); ++i) {
            // Hyphens sit at indexes 4, 9, 14, 19, 24 and 29.
            if ((i + 1) % 5 == 0)
                EXPECT_EQ(code[i], '-') << code;
            else
                EXPECT_NE(alphabet.find(code[i]), std::string::npos) << code;
        }
        EXPECT_EQ(PairingCode::parse(code), secret) << code;
    }
}

TEST(PairingCodeTest, ParseIgnoresCaseWhiteSpaceAndHyphens) {
    const std::string code = PairingCode::format(sample);  // "008J-4CT4-ANK7-F24S-NAXW-SQFE-ZW"
    std::string bare;
    for (char c : code)
        if (c != '-') bare.push_back(c);
    std::string lower;
    // The cast matters because tolower is undefined for negative values other than EOF, and char
    // may be signed.
    for (char c : code) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    // Hyphens may stand anywhere, even doubled or at the end, and the white space includes the
    // non-ASCII spaces U+00A0, U+2003 and U+3000.
    const std::vector<std::string> accepted = {
        lower,
        bare,
        "0-0-8J4CT4ANK7F2-4SNAXWSQFEZW--",
        " " + bare.substr(0, 5) + "\t" + bare.substr(5, 9) + "\n" + bare.substr(14) + "\r\n",
        bare.substr(0, 10) + "\u00A0" + bare.substr(10, 6) + "\u2003" + bare.substr(16) + "\u3000",
    };
    for (const auto& text : accepted) EXPECT_EQ(PairingCode::parse(text), sample) << text;
}

TEST(PairingCodeTest, LookAlikeLettersAndRejectedCharacters) {
    // 26 symbols: O/o read as 0, I/i/L/l as 1.
    const std::string zeros =
        "0000000000000000000000000"
        "0";
    EXPECT_EQ(PairingCode::parse("OoOoOoOoOoOoOoOoOoOoOoOoOo"), PairingCode::parse(zeros));
    const std::string ones = "11111111111111111111111111";
    EXPECT_EQ(PairingCode::parse("IiLlIiLlIiLlIiLlIiLlIiLlIi"), PairingCode::parse(ones));
    // Two nullopt results would also compare equal above, so this shows that the ones do parse.
    // The last symbol, 00001, has a nonzero bit among the two that are left over, and the code is
    // still accepted.
    ASSERT_TRUE(PairingCode::parse(ones));

    for (const std::string& bad : std::vector<std::string>{"U", "u", ".", "_", "\u00E9", "\u00C9"}) {
        // 25 valid symbols come first, so a character that was skipped would leave the code one
        // short, and one read as a symbol would complete it.
        EXPECT_EQ(PairingCode::parse(zeros.substr(0, 25) + bad), std::nullopt) << bad;
    }
    // The literal is split because a hex escape takes in as many hex digits as follow, and the
    // zeros would become part of \xff.
    EXPECT_EQ(PairingCode::parse(std::string("0000000000000\xff"
                                             "000000000000")),
              std::nullopt);
}

TEST(PairingCodeTest, OnlyTwentySixOrTwentySevenSymbolsGiveSixteenBytes) {
    const std::string bare = "008J4CT4ANK7F24SNAXWSQFEZW";
    // 25 symbols carry 125 bits, three too few for 16 bytes. 26 carry 130 and 27 carry 135, both
    // 16 whole bytes, while 28 carry 140, enough for 17.
    EXPECT_EQ(PairingCode::parse(bare.substr(0, 25)), std::nullopt);
    EXPECT_EQ(PairingCode::parse(bare), sample);
    EXPECT_EQ(PairingCode::parse(bare + "Z"), sample);  // the 27th symbol's bits are dropped
    EXPECT_EQ(PairingCode::parse(bare + "ZZ"), std::nullopt);
    EXPECT_EQ(PairingCode::parse(""), std::nullopt);
}

TEST(PairingCodeTest, FingerprintIsSixteenHexDigitsOfTheLabelledHash) {
    // printf 'quorvel-fp-v1' followed by 16 zero bytes | sha256sum, first 16 digits.
    EXPECT_EQ(PairingCode::fingerprint(Data(16, 0)), "4f4678f7b029cef6");
    const std::string base = PairingCode::fingerprint(sample);
    EXPECT_EQ(base, PairingCode::fingerprint(sample));
    EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(base.size(), 16u);
    for (std::size_t i = 0; i < sample.size(); ++i) {
        Data changed = sample;
        // Flipping one bit in each position in turn shows that no byte of the secret is left out
        // of the hash.
        changed[i] ^= 0x80;
        EXPECT_NE(PairingCode::fingerprint(changed), base) << i;
    }
}

TEST(PairingCodeTest, GeneratedSecretsAreSixteenFreshBytes) {
    const Data a = PairingCode::generateSecret();
    const Data b = PairingCode::generateSecret();
    EXPECT_EQ(a.size(), PairingCode::secretLength);
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace quorvel
