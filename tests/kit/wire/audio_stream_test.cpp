/*
 * Checks the conversion between two float channels and interleaved 16-bit audio. A frame is four
 * bytes, left sample then right, low byte first. Encoding scales by 32767, drops the fraction and
 * limits the result to the 16-bit range; decoding divides by the same 32767 and returns the number
 * of frames written.
 */
#include "kit/wire/audio_stream.h"
#include "tests/support/bytes_literal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace quorvel {
namespace {

using test::hexBytes;

// Sends one frame with a silent right channel through encode and puts the left sample together
// from its first two bytes.
std::int16_t encodedSample(float value) {
    const float left[] = {value};
    const float right[] = {0.0f};
    const Data bytes = AudioStream::encode(left, right);
    return std::int16_t(std::uint16_t(bytes[0] | (bytes[1] << 8)));
}

TEST(AudioStream, SampleMapping) {
    const float inf = std::numeric_limits<float>::infinity();
    // 0.5 scales to 16383.5 and gives 16383, where rounding would give 16384. -1.0 gives -32767,
    // and -32768 appears only when a value below the range is limited. NaN becomes silence.
    const struct {
        float in;
        std::int16_t out;
    } cases[] = {{0.5f, 16383}, {-0.5f, -16383}, {1.0f, 32767}, {-1.0f, -32767}, {1.2f, 32767},
                 {-1.2f, -32768}, {0.00002f, 0}, {-0.00002f, 0}, {inf, 32767}, {-inf, -32768},
                 {1e30f, 32767}, {std::nanf(""), 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(encodedSample(c.in), c.out);
    }
}

TEST(AudioStream, FullScaleFrameBytes) {
    const float left[] = {1.0f};
    const float right[] = {-1.0f};
    // 32767 is 0x7FFF and -32767 is 0x8001, each with its low byte first.
    EXPECT_EQ(AudioStream::encode(left, right), hexBytes("FF 7F 01 80"));
}

TEST(AudioStream, ShorterChannelSetsTheFrameCount) {
    const std::vector<float> left(480, 0.0f), right(512, 0.0f);
    const Data bytes = AudioStream::encode(left, right);
    // The shorter channel has 480 samples, and 480 frames of four bytes make 1920.
    EXPECT_EQ(bytes.size(), 1920u);
    EXPECT_EQ(bytes, Data(1920, 0));
    EXPECT_TRUE(AudioStream::encode({}, right).empty());
}

TEST(AudioStream, DecodeHonoursCapacityAndIgnoresAPartialFrame) {
    // 480 whole frames and two bytes more, half a frame that must not be decoded.
    Data payload(1922, 0);
    payload[4 * 479] = 0xFF;  // last whole frame, left = 255
    // 7.0 lies outside the decoded range, so a sample that was not written can be recognised.
    std::vector<float> left(600, 7.0f), right(600, 7.0f);
    EXPECT_EQ(AudioStream::decode(payload, left.data(), right.data(), 600), 480);
    EXPECT_FLOAT_EQ(left[479], 255.0f / 32767.0f);
    EXPECT_EQ(left[480], 7.0f);  // untouched
    EXPECT_EQ(AudioStream::decode(payload, left.data(), right.data(), 100), 100);
    EXPECT_EQ(AudioStream::decode(payload, left.data(), right.data(), 0), 0);
    EXPECT_EQ(AudioStream::decode(hexBytes("00 80 00"), left.data(), right.data(), 10), 0);
}

TEST(AudioStream, DecodeValues) {
    float left[3], right[3];
    // The first frame holds -32768, which decodes slightly below -1 because the divisor is 32767.
    // FF 3F is 16383 and gives 0.49998, so an encoded 0.5 does not come back exactly.
    ASSERT_EQ(AudioStream::decode(hexBytes("00 80 00 80  FF 7F FF 3F  00 00 01 00"), left, right, 3), 3);
    EXPECT_FLOAT_EQ(left[0], -1.0000305f);
    EXPECT_FLOAT_EQ(right[0], -1.0000305f);
    EXPECT_EQ(left[1], 1.0f);
    EXPECT_NEAR(right[1], 0.49998f, 1e-5);
    EXPECT_EQ(left[2], 0.0f);
    EXPECT_EQ(right[2], 1.0f / 32767.0f);
}

}  // namespace
}  // namespace quorvel
