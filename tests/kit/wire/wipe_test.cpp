#include "kit/wire/wipe.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quorvel {
namespace {

// The bytes past a string's end that it once held are overwritten too.
TEST(Wipe, OverwritesTheWholeBufferAndEmptiesIt) {
    std::string text(100, 's');
    text.resize(3);  // the capacity still holds the other 97
    const char* buffer = text.data();
    const std::size_t capacity = text.capacity();
    wipe(text);
    EXPECT_TRUE(text.empty());
    ASSERT_EQ(text.data(), buffer);  // the same buffer, not a fresh one
    EXPECT_TRUE(std::all_of(buffer, buffer + capacity, [](char c) { return c == 0; }));

    std::u16string units(40, u'p');
    units.resize(1);
    const char16_t* unitBuffer = units.data();
    const std::size_t unitCapacity = units.capacity();
    wipe(units);
    EXPECT_TRUE(std::all_of(unitBuffer, unitBuffer + unitCapacity, [](char16_t c) { return c == 0; }));

    Data bytes(64, 0xAB);
    bytes.resize(2);
    const std::uint8_t* byteBuffer = bytes.data();
    wipe(bytes);
    EXPECT_TRUE(bytes.empty());
    EXPECT_TRUE(std::all_of(byteBuffer, byteBuffer + 64, [](std::uint8_t b) { return b == 0; }));
}

}  // namespace
}  // namespace quorvel
