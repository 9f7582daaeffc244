/*
 * Pins the byte layout of a video packet: a flag byte, an eight-byte big-endian timestamp, a count
 * byte, that many parameter sets each behind a two-byte length, and a payload that runs to the end
 * of the input. Examples are encoded and decoded against fixed bytes, and broken or oversized ones
 * must raise a WireError whose code the two helpers extract.
 */
#include "kit/wire/video_packet.h"

#include <gtest/gtest.h>

#include "kit/wire/wire_error.h"
#include "tests/support/bytes_literal.h"

namespace quorvel {
namespace {

using test::hexBytes;

// Returns the code of the error that decoding throws. If nothing is thrown, the test is marked
// failed and tooLarge is returned, which differs from the truncated its callers expect.
WireError::Code decodeError(const Data& bytes) {
    try {
        VideoPacket::decode(bytes);
    } catch (const WireError& e) {
        return e.code();
    }
    ADD_FAILURE() << "decoded without error";
    return WireError::Code::tooLarge;
}

// The counterpart for encoding. Its fallback is truncated, because its callers expect tooLarge.
WireError::Code encodeError(const VideoPacket& packet) {
    try {
        packet.encoded();
    } catch (const WireError& e) {
        return e.code();
    }
    ADD_FAILURE() << "encoded without error";
    return WireError::Code::truncated;
}

TEST(VideoPacket, ByteExamples) {
    const VideoPacket delta{false, 1'000'000, {}, {0xAA, 0xBB}};
    // 1,000,000 is 0x0F4240, padded to eight bytes. The 00 after it is the set count, and the
    // payload follows without a length of its own.
    const Data deltaBytes = hexBytes("00 00 00 00 00 00 0F 42 40 00 AA BB");
    EXPECT_EQ(delta.encoded(), deltaBytes);
    EXPECT_EQ(VideoPacket::decode(deltaBytes), delta);

    const VideoPacket key{true, 0, {{1, 2, 3}, {4}}, {}};
    const Data keyBytes = hexBytes("01 0000000000000000 02 0003 010203 0001 04");
    EXPECT_EQ(key.encoded(), keyBytes);
    // 1 flag byte + 8 timestamp + 1 count + (2 + 3) + (2 + 1) for the sets = 18.
    EXPECT_EQ(key.encoded().size(), 18u);
    EXPECT_EQ(VideoPacket::decode(keyBytes), key);
}

TEST(VideoPacket, TenBytesAreTheSmallestPacket) {
    const auto packet = VideoPacket::decode(hexBytes("00 FFFFFFFFFFFFFFFF 00"));
    EXPECT_FALSE(packet.isKeyframe);
    EXPECT_EQ(packet.timestampMicros, 0xFFFFFFFFFFFFFFFFull);
    EXPECT_TRUE(packet.parameterSets.empty());
    EXPECT_TRUE(packet.payload.empty());
}

TEST(VideoPacket, UnusedFlagBitsAreIgnoredAndWrittenAsZero) {
    const auto packet = VideoPacket::decode(hexBytes("FF 0000000000000001 00 42"));
    EXPECT_TRUE(packet.isKeyframe);
    // Only the lowest flag bit is kept, so FF comes back as 01 and decoding then encoding need not
    // reproduce the input bytes.
    EXPECT_EQ(packet.encoded(), hexBytes("01 0000000000000001 00 42"));
}

TEST(VideoPacket, ShortInputIsTruncated) {
    for (const char* bytes : {
             "",                                      // no flags
             "00 00000000000000",                     // timestamp one byte short
             "00 0000000000000000",                   // 9 bytes: count missing
             "00 0000000000000000 02 0001 AA",        // second set missing
             "00 0000000000000000 01 00",             // length prefix cut
             "00 0000000000000000 01 0005 01020304",  // set shorter than its length
         }) {
        SCOPED_TRACE(bytes);
        EXPECT_EQ(decodeError(hexBytes(bytes)), WireError::Code::truncated);
    }
}

TEST(VideoPacket, LimitsOfCountAndLength) {
    // 255 sets are the most that the count byte can express, so the one added below must be
    // refused.
    VideoPacket packet{true, 7, std::vector<Data>(255, Data{9}), {1}};
    EXPECT_EQ(VideoPacket::decode(packet.encoded()), packet);
    packet.parameterSets.emplace_back(Data{9});
    EXPECT_EQ(encodeError(packet), WireError::Code::tooLarge);

    VideoPacket big{true, 7, {Data(65'535, 0x5A)}, {}};
    const Data bytes = big.encoded();
    EXPECT_EQ(bytes.size(), 10u + 2 + 65'535);
    EXPECT_EQ(VideoPacket::decode(bytes), big);
    // The count is only 2 here, so it is the length of 65,536, one more than two bytes can hold,
    // that is refused.
    big.parameterSets.push_back(Data(65'536, 0x5A));
    EXPECT_EQ(encodeError(big), WireError::Code::tooLarge);
}

// The header part and the payload, written one after the other, are the packet.
TEST(VideoPacket, EncodedHeaderFollowedByThePayloadIsTheEncodedPacket) {
    const std::vector<VideoPacket> packets = {
        {false, 0, {}, {}},
        {false, 0x0102030405060708, {}, Data(1000, 0xAB)},
        {true, 42, {Data{0x67, 0x42}, Data{0x68}, Data{}}, Data(70'000, 0x65)},
        {true, 1, std::vector<Data>(255, Data{9}), {1}},
    };
    for (const auto& packet : packets) {
        Data joined = packet.encodedHeader();
        // For the third packet the header is 10 + (2 + 2) + (2 + 1) + (2 + 0) = 19 bytes; an empty
        // set still takes its length prefix.
        EXPECT_EQ(joined.size(), packet.encodedSize() - packet.payload.size());
        joined.insert(joined.end(), packet.payload.begin(), packet.payload.end());
        EXPECT_EQ(joined, packet.encoded());
    }
    VideoPacket tooMany{true, 7, std::vector<Data>(256, Data{9}), {1}};
    // encodedHeader() enforces the limits itself, so sending the two parts separately does not
    // bypass them.
    EXPECT_THROW(tooMany.encodedHeader(), WireError);
}

TEST(VideoPacket, SliceOfALargerBufferDecodesLikeACopy) {
    const VideoPacket packet{true, 123456, {{0x67, 1, 2}, {0x68, 3}}, {0, 0, 0, 2, 0x65, 0x88}};
    // Four unrelated bytes come first, so an offset counted from the buffer instead of the slice
    // would read the wrong data.
    Data buffer = hexBytes("DE AD BE EF");
    const Data encoded = packet.encoded();
    buffer.insert(buffer.end(), encoded.begin(), encoded.end());
    const ByteView slice = ByteView(buffer).subspan(4);
    EXPECT_EQ(VideoPacket::decode(slice), VideoPacket::decode(Data(slice.begin(), slice.end())));
    EXPECT_EQ(VideoPacket::decode(slice), packet);
}

}  // namespace
}  // namespace quorvel
