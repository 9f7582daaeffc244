#include "kit/wire/frame_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "kit/wire/frame_header.h"
#include "tests/support/bytes_literal.h"

namespace quorvel {
namespace {

using test::hexBytes;
using Message = FrameReader::Message;

// Builds one frame as it stands on the wire, header first. The size is narrowed to 32 bits, so a
// payload must be shorter than 4 GiB for the header to match it.
Data frame(std::uint32_t kind, const Data& payload) {
    Data out;
    auto header = FrameHeader{kind, std::uint32_t(payload.size())}.encoded();
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

TEST(FrameHeader, EncodesAndDecodesBigEndian) {
    // 258 is 0x0102, so its two low bytes differ and a swapped byte order would show.
    const auto bytes = FrameHeader{1, 258}.encoded();
    EXPECT_EQ(Data(bytes.begin(), bytes.end()), hexBytes("00 00 00 01 00 00 01 02"));
    EXPECT_EQ(FrameHeader::fromBytes(hexBytes("00 00 00 01 00 00 01 02 FF")), (FrameHeader{1, 258}));
    EXPECT_EQ(FrameHeader::fromBytes(hexBytes("00 00 00 01 00 00 01")), std::nullopt);
    EXPECT_EQ(FrameHeader::fromBytes({}), std::nullopt);
    // The header itself does not judge the length.
    EXPECT_EQ(FrameHeader::fromBytes(hexBytes("FF FF FF FF FF FF FF FF")),
              (FrameHeader{0xFFFFFFFF, 0xFFFFFFFF}));
    // 0x100000000 needs a 33rd bit and has no header, while 0xFFFFFFFF still fits the length
    // field, although the reader itself accepts far less.
    EXPECT_EQ(FrameHeader::forPayload(3, 0x1'0000'0000ull), std::nullopt);
    EXPECT_EQ(FrameHeader::forPayload(3, 0xFFFF'FFFFull), (FrameHeader{3, 0xFFFFFFFF}));
}

TEST(FrameReader, EmptyFrameIsAnEmptyMessage) {
    FrameReader reader;
    std::vector<Message> out;
    // With a length of zero there is no payload to wait for, so the message must come out with the
    // eighth header byte.
    EXPECT_FALSE(reader.feed(hexBytes("00 00 00 05 00 00 00 00"), out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], (Message{5, {}}));
}

TEST(FrameReader, DeliversEveryCompleteFrameOfOneInputInOrder) {
    Data stream = frame(1, {1, 2, 3});
    const Data second = frame(7, {9});
    stream.insert(stream.end(), second.begin(), second.end());
    FrameReader reader;
    std::vector<Message> out;
    EXPECT_FALSE(reader.feed(stream, out));
    EXPECT_EQ(out, (std::vector<Message>{{1, {1, 2, 3}}, {7, {9}}}));
    EXPECT_TRUE(reader.atFrameBoundary());
}

TEST(FrameReader, SplitHeaderAndPayloadWaitForTheirBytes) {
    const Data stream = frame(4, {10, 11, 12, 13});
    FrameReader reader;
    std::vector<Message> out;
    // A header arriving as 3 bytes then 5 is parsed only after the second read.
    EXPECT_FALSE(reader.feed(ByteView(stream).subspan(0, 3), out));
    // Three of the eight header bytes are held, so the room offered is the missing five.
    EXPECT_EQ(reader.prepare().size(), 5u);
    EXPECT_FALSE(reader.feed(ByteView(stream).subspan(3, 5), out));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(reader.prepare().size(), 4u);  // the payload's own buffer is next
    EXPECT_FALSE(reader.feed(ByteView(stream).subspan(8, 3), out));
    EXPECT_TRUE(out.empty());
    // The stream is 12 bytes long, so this last piece is the single byte that completes the
    // payload.
    EXPECT_FALSE(reader.feed(ByteView(stream).subspan(11), out));
    EXPECT_EQ(out, (std::vector<Message>{{4, {10, 11, 12, 13}}}));
}

TEST(FrameReader, ByteAtATimeGivesTheSameMessages) {
    Data stream;
    std::vector<Message> expected;
    for (std::uint32_t kind = 0; kind < 20; ++kind) {
        // Payload lengths run 0, 7, 14 up to 133 and each is filled with its own kind, so empty
        // frames are covered and a byte landing in the wrong message shows.
        Data payload(kind * 7, std::uint8_t(kind));
        const Data f = frame(kind, payload);
        stream.insert(stream.end(), f.begin(), f.end());
        expected.push_back({kind, payload});
    }
    FrameReader reader;
    std::vector<Message> out;
    for (auto b : stream) ASSERT_FALSE(reader.feed(ByteView(&b, 1), out));
    EXPECT_EQ(out, expected);
}

TEST(FrameReader, FedAndReadBytesMixInOnePayload) {
    // feed() appends into the payload's buffer; prepare() then offers exactly the rest of
    // it, and a later feed() fills what prepare() offered. The bytes come out in order.
    Data payload(40);
    // The values 1 to 40 are distinct and never zero, so a misplaced or unfilled byte breaks the
    // comparison.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = std::uint8_t(i + 1);
    const Data stream = frame(9, payload);
    FrameReader reader;
    std::vector<Message> out;
    EXPECT_FALSE(reader.feed(ByteView(stream).first(18), out));  // header and 10 payload bytes
    auto target = reader.prepare();
    ASSERT_EQ(target.size(), 30u);
    // Only 15 of the 30 bytes offered are filled. commit() must be told that count, and the next
    // prepare() then offers the other 15.
    std::copy(stream.begin() + 18, stream.begin() + 33, target.begin());
    EXPECT_FALSE(reader.commit(15, out));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(reader.prepare().size(), 15u);
    EXPECT_FALSE(reader.feed(ByteView(stream).subspan(33, 5), out));
    EXPECT_FALSE(reader.feed(ByteView(stream).subspan(38), out));
    EXPECT_EQ(out, (std::vector<Message>{{9, payload}}));
    EXPECT_TRUE(reader.atFrameBoundary());
}

TEST(FrameReader, LimitIsExactlyThirtyTwoMebibytes) {
    {
        FrameReader reader;
        std::vector<Message> out;
        // The length 02 00 00 00 is 2 * 2^24 = 33,554,432 bytes, the largest one accepted.
        EXPECT_FALSE(reader.feed(hexBytes("00 00 00 03 02 00 00 00"), out));
        EXPECT_FALSE(reader.failed());
        EXPECT_FALSE(reader.prepare().empty());
    }
    {
        // A good frame, then a header announcing one byte too many: the first is
        // delivered, nothing of the second, and the reader stays failed.
        Data stream = frame(2, {42});
        const Data bad = hexBytes("00 00 00 03 02 00 00 01 AA BB");
        stream.insert(stream.end(), bad.begin(), bad.end());
        FrameReader reader;
        std::vector<Message> out;
        // The error and the finished message come from the same call, so a caller can find
        // messages in its vector even when feed() fails.
        EXPECT_EQ(reader.feed(stream, out), std::make_error_code(std::errc::message_size));
        EXPECT_EQ(out, (std::vector<Message>{{2, {42}}}));
        EXPECT_TRUE(reader.failed());
        EXPECT_TRUE(reader.prepare().empty());
        // The failure is lasting: a good frame now gets the same error and adds no message.
        EXPECT_EQ(reader.feed(frame(1, {}), out).value(), EMSGSIZE);
        EXPECT_EQ(out.size(), 1u);
    }
}

TEST(FrameReader, ALoweredLimitAppliesToTheNextHeaderAndCanBeRaisedAgain) {
    FrameReader reader;
    reader.setPayloadLimit(4);
    std::vector<Message> out;
    EXPECT_FALSE(reader.feed(frame(1, {1, 2, 3, 4}), out));  // at the limit
    reader.setPayloadLimit(FrameHeader::maxPayloadLength);
    EXPECT_FALSE(reader.feed(frame(2, {1, 2, 3, 4, 5}), out));
    reader.setPayloadLimit(4);
    EXPECT_EQ(reader.feed(frame(3, {1, 2, 3, 4, 5}), out), std::make_error_code(std::errc::message_size));
    EXPECT_EQ(out, (std::vector<Message>{{1, {1, 2, 3, 4}}, {2, {1, 2, 3, 4, 5}}}));
    EXPECT_TRUE(reader.failed());
    // Never above the frame limit.
    FrameReader capped;
    capped.setPayloadLimit(std::size_t(1) << 40);
    EXPECT_EQ(capped.payloadLimit(), FrameHeader::maxPayloadLength);
}

// A header announcing the largest payload costs memory only as the bytes come: the
// room offered stays within twice what has arrived (or the first step), whether the
// bytes are read into place or fed.
TEST(FrameReader, PayloadMemoryFollowsTheBytesReceived) {
    Data payload(FrameHeader::maxPayloadLength);
    // i * 7 alone repeats every 256 bytes. Adding i >> 16 shifts the pattern every 64 KiB, so a
    // block copied to the wrong place does not match.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = std::uint8_t(i * 7 + (i >> 16));
    const Data stream = frame(4, payload);
    for (const bool fed : {false, true}) {
        SCOPED_TRACE(fed ? "fed" : "read into place");
        FrameReader reader;
        std::vector<Message> out;
        ASSERT_FALSE(reader.feed(ByteView(stream).first(FrameHeader::size), out));
        std::size_t at = FrameHeader::size;
        std::size_t received = 0;
        while (out.empty()) {
            const auto room = reader.prepare();
            ASSERT_FALSE(room.empty());
            // Before payload bytes arrive the bound is the first step. Later the room may be no
            // larger than what was received, which keeps received plus room within twice received.
            ASSERT_LE(room.size(), std::max(received, FrameReader::firstStepBytes)) << received;
            // The cap leaves larger rooms partly filled, so the reader must also carry on inside a
            // room it offered before.
            const std::size_t n = std::min<std::size_t>(room.size(), 100'000);
            if (fed) {
                ASSERT_FALSE(reader.feed(ByteView(stream).subspan(at, n), out));
            } else {
                std::copy_n(stream.begin() + std::ptrdiff_t(at), n, room.begin());
                ASSERT_FALSE(reader.commit(n, out));
            }
            at += n;
            received += n;
        }
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].kind, 4u);
        EXPECT_TRUE(out[0].payload == payload);
    }
}

}  // namespace
}  // namespace quorvel
