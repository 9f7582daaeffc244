/*
 * Checks that both digit tables and digitValue() agree, and that a sweep over all 256 char values,
 * negative ones included, finds just 22 digits.
 */
#include "kit/wire/hex.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(HexTest, EveryDigitReadsBackAsItsValueAndNothingElseIsADigit) {
    for (int value = 0; value < 16; ++value) {
        EXPECT_EQ(Hex::digitValue(Hex::upperDigits[std::size_t(value)]), value);
        EXPECT_EQ(Hex::digitValue(Hex::lowerDigits[std::size_t(value)]), value);
    }
    int digits = 0;
    for (int c = -128; c < 128; ++c) digits += Hex::digitValue(char(c)) >= 0;
    EXPECT_EQ(digits, 22);  // 0-9, a-f, A-F
    // Six of these stand directly beside a digit range, where an off-by-one bound would let them
    // in.
    for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0'}) EXPECT_EQ(Hex::digitValue(c), -1) << int(c);
}

}  // namespace
}  // namespace quorvel
