/*
 * Checks how VideoEncoder turns pictures into packets, with a fake compression service that
 * records each session and the frames it was given. The first tests cover static rules for
 * bitrate, timestamps and packet contents. The others follow a session's life: the first frame
 * opens it, a new picture size replaces it, and a failure or invalidate() leaves none until the
 * next frame tries again. A new session begins with a keyframe, and the bitrate scale belongs to
 * the encoder, so it survives the change. Packets are read right after encode(), with no waiting.
 */
#include "Quorvel_Companion/streaming/video_encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/fake/fake_compression_service.h"

namespace quorvel {
namespace {

PixelBufferRef frame(int w, int h) {
    return std::make_shared<PixelBuffer>(w, h);
}

// The packets stand above the encoder, so they exist before its callback can run and are destroyed
// after it.
struct EncoderFixture : ::testing::Test {
    std::shared_ptr<FakeCompressionService> service = std::make_shared<FakeCompressionService>();
    std::vector<VideoPacket> packets;
    std::shared_ptr<VideoEncoder> encoder =
        VideoEncoder::create(service, [this](VideoPacket p) { packets.push_back(std::move(p)); });
};

// Three bits per pixel, held between 4'000'000 and 16'000'000. 1920 x 1080 is 2'073'600 pixels and
// gives 6'220'800. 1280 x 720 would give 2'764'800 and is raised to the lower limit; 2560 x 2560
// would give 19'660'800 and is cut to the upper one. An empty size also gets the lower limit.
TEST(VideoEncoderRules, FullBitrateTable) {
    const struct {
        int w, h;
        std::int64_t bps;
    } cases[] = {{1920, 1080, 6'220'800},  {2560, 1600, 12'288'000}, {1280, 720, 4'000'000},
                 {2560, 2560, 16'000'000}, {0, 0, 4'000'000},        {2560, 1440, 11'059'200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        EXPECT_EQ(VideoEncoder::fullBitrateFor(c.w, c.h), c.bps);
    }
}

// Value over timescale is seconds, so 3/2 becomes 1'500'000 microseconds. Converting a NaN, a
// negative or a too large double to an unsigned integer is undefined in C++, so these cases need
// an answer before the conversion: 0 for the first two, the largest value for the last.
TEST(VideoEncoderRules, TimestampRules) {
    const struct {
        MediaTime time;
        std::uint64_t micros;
    } cases[] = {
        {MediaTime::micros(1'234'567), 1'234'567},
        {{3, 2, MediaTime::valid, 0}, 1'500'000},
        {{1, 3, MediaTime::valid, 0}, 333'333},  // truncated toward zero
        {{-1, 1, MediaTime::valid, 0}, 0},       // negative
        {MediaTime::invalid(), 0},               // undefined: NaN seconds
        {{1, 0, MediaTime::valid, 0}, 0},        // no timescale
        {{std::numeric_limits<std::int64_t>::max(), 1, MediaTime::valid, 0},
         std::numeric_limits<std::uint64_t>::max()},  // beyond 64 bits saturates
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.time.value) + "/" + std::to_string(c.time.timescale));
        EXPECT_EQ(VideoEncoder::timestampMicros(c.time), c.micros);
    }
}

TEST(VideoEncoderRules, PacketFromASample) {
    const struct {
        const char* what;
        bool key;
    } cases[] = {{"keyframe carries its parameter sets", true},
                 {"delta frame carries none, whatever the sample holds", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EncodedSample sample;
        sample.isKeyframe = c.key;
        // Filled for both cases, so the empty list of a delta frame shows that the keyframe flag
        // decides, not what the sample holds.
        sample.parameterSets = {{0x67, 1}, {0x68, 2}};
        sample.accessUnit = Data{0, 0, 0, 1, 0x65};
        sample.presentationTime = MediaTime::micros(42);
        const VideoPacket packet = VideoEncoder::makePacket(sample);
        EXPECT_EQ(packet.isKeyframe, c.key);
        EXPECT_EQ(packet.parameterSets, c.key ? sample.parameterSets : std::vector<Data>{});
        EXPECT_EQ(packet.payload, (Data{0, 0, 0, 1, 0x65}));  // length prefixes kept as they are
        EXPECT_EQ(packet.timestampMicros, 42u);
    }
}

// The flag is taken over as it is and not worked out from the contents, so a sample with nothing
// else in it still makes a packet.
TEST(VideoEncoderRules, KeyframeWithoutParameterSetsStaysAKeyframe) {
    EncodedSample sample;
    sample.isKeyframe = true;
    const VideoPacket packet = VideoEncoder::makePacket(sample);
    EXPECT_TRUE(packet.isKeyframe);
    EXPECT_TRUE(packet.parameterSets.empty());
    EXPECT_TRUE(packet.payload.empty());
}

// No session is opened before a frame arrives, because its size and bitrate depend on the picture.
TEST_F(EncoderFixture, FirstFrameMakesASessionAndAKeyframe) {
    EXPECT_FALSE(encoder->hasSession());
    encoder->encode(frame(1920, 1080), MediaTime::micros(16'000));
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_TRUE(packets[0].isKeyframe);
    EXPECT_EQ(packets[0].parameterSets.size(), 2u);
    EXPECT_EQ(packets[0].timestampMicros, 16'000u);

    const auto sessions = service->sessions();
    ASSERT_EQ(sessions.size(), 1u);
    const auto& s = sessions[0];
    EXPECT_EQ(s.width, 1920);
    EXPECT_EQ(s.height, 1080);
    EXPECT_TRUE(s.lowLatency);
    EXPECT_TRUE(s.realTime);
    // With reordering off, frames leave the encoder in the order they went in.
    EXPECT_FALSE(s.allowFrameReordering);
    // At 60 frames a second, 600 frames are ten seconds between regular keyframes; earlier ones
    // come from requests or new sessions.
    EXPECT_EQ(s.maxKeyFrameInterval, 600);
    EXPECT_EQ(s.expectedFrameRate, 60);
    EXPECT_EQ(s.averageBitRates, (std::vector<std::int64_t>{6'220'800}));
    EXPECT_TRUE(s.prepared);
    EXPECT_EQ(encoder->fullBitrate(), 6'220'800);
}

// The second frame has the same size and stays in the session as a delta frame. The third does not
// fit, so the old session is ended and its packet is a keyframe again, as a decoder cannot build
// the new size on the old pictures.
TEST_F(EncoderFixture, SizeChangeRebuildsTheSessionWithAKeyframe) {
    encoder->encode(frame(1920, 1080), MediaTime::micros(1));
    encoder->encode(frame(1920, 1080), MediaTime::micros(2));
    encoder->encode(frame(1280, 720), MediaTime::micros(3));
    const auto sessions = service->sessions();
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_TRUE(sessions[0].invalidated);
    EXPECT_FALSE(sessions[1].invalidated);
    EXPECT_EQ(encoder->fullBitrate(), 4'000'000);
    EXPECT_EQ(encoder->size(), (VideoEncoder::Size{1280, 720}));
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_TRUE(packets[0].isKeyframe);
    EXPECT_FALSE(packets[1].isKeyframe);
    EXPECT_TRUE(packets[1].parameterSets.empty());
    EXPECT_TRUE(packets[2].isKeyframe);
}

// Each session lists the rates it was given, in order. The first opens at 0.75 of 6'220'800 =
// 4'665'600 and is set to half, 3'110'400, without waiting for a frame. The second starts directly
// at half of 12'288'000.
TEST_F(EncoderFixture, ScaleAppliesAtOnceAndCarriesIntoNewSessions) {
    encoder->setBitrateScale(0.75);  // before any session
    EXPECT_TRUE(service->sessions().empty());
    encoder->encode(frame(1920, 1080), MediaTime::micros(1));
    encoder->setBitrateScale(0.5);
    auto sessions = service->sessions();
    EXPECT_EQ(sessions[0].averageBitRates, (std::vector<std::int64_t>{4'665'600, 3'110'400}));

    encoder->encode(frame(2560, 1600), MediaTime::micros(2));
    // The earlier copy does not know the new session, so the list is fetched again.
    sessions = service->sessions();
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[1].averageBitRates, (std::vector<std::int64_t>{6'144'000}));
    EXPECT_EQ(encoder->bitrateScale(), 0.5);
}

// Infinity and 1e300 times the full rate do not fit into 64 bits and are held at the largest
// value. NaN sets no rate at all, which leaves three entries: the opening one and two capped ones.
TEST_F(EncoderFixture, OutOfRangeScaleDoesNotBringAnythingDown) {
    encoder->encode(frame(1920, 1080), MediaTime::micros(1));
    encoder->setBitrateScale(std::numeric_limits<double>::infinity());
    encoder->setBitrateScale(1e300);
    encoder->setBitrateScale(std::numeric_limits<double>::quiet_NaN());  // ignored by the session
    const auto rates = service->sessions()[0].averageBitRates;
    ASSERT_EQ(rates.size(), 3u);
    EXPECT_EQ(rates[1], std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(rates[2], std::numeric_limits<std::int64_t>::max());
}

// A request is a flag that the next encoded frame uses up. Frame 1 is forced because it opens the
// session, frame 3 because of the request; frames 2 and 4 show that the flag does not stick.
TEST_F(EncoderFixture, ForcedKeyframeThenANormalFrame) {
    encoder->encode(frame(640, 480), MediaTime::micros(1));
    encoder->encode(frame(640, 480), MediaTime::micros(2));
    EXPECT_FALSE(encoder->forceKeyframe());
    encoder->requestKeyframe();
    EXPECT_TRUE(encoder->forceKeyframe());
    encoder->encode(frame(640, 480), MediaTime::micros(3));
    encoder->encode(frame(640, 480), MediaTime::micros(4));
    const auto frames = service->sessions()[0].frames;
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ((std::vector<bool>{frames[0].forced, frames[1].forced, frames[2].forced, frames[3].forced}),
              (std::vector<bool>{true, false, true, false}));
    ASSERT_EQ(packets.size(), 4u);
    EXPECT_TRUE(packets[2].isKeyframe);
    EXPECT_FALSE(packets[3].isKeyframe);
}

// A failed creation costs one frame and leaves size and bitrate at zero, as if nothing had been
// encoded. That way the next frame of the same size does not look as if it already had a session.
TEST_F(EncoderFixture, FailedCreationDropsTheFrameAndRetries) {
    service->failCreation = true;
    encoder->encode(frame(640, 480), MediaTime::micros(1));
    EXPECT_FALSE(encoder->hasSession());
    EXPECT_EQ(encoder->size(), (VideoEncoder::Size{0, 0}));
    EXPECT_EQ(encoder->fullBitrate(), 0);
    EXPECT_TRUE(packets.empty());
    service->failCreation = false;
    encoder->encode(frame(640, 480), MediaTime::micros(2));
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_TRUE(packets[0].isKeyframe);
}

TEST_F(EncoderFixture, SessionThatCannotOpenIsRetriedOnTheNextFrame) {
    // The service makes a session, but its encoder does not open: that session would
    // fail every frame for the rest of the stream.
    service->failPrepare = 1;
    encoder->encode(frame(640, 480), MediaTime::micros(1));
    EXPECT_FALSE(encoder->hasSession());
    EXPECT_EQ(encoder->fullBitrate(), 0);
    EXPECT_TRUE(packets.empty());
    encoder->encode(frame(640, 480), MediaTime::micros(2));
    const auto sessions = service->sessions();
    ASSERT_EQ(sessions.size(), 2u);
    // The session that did not open is still ended properly instead of just being forgotten.
    EXPECT_TRUE(sessions[0].invalidated);
    EXPECT_TRUE(sessions[1].prepared);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_TRUE(packets[0].isKeyframe);
    EXPECT_EQ(packets[0].timestampMicros, 2u);
}

// The frame is handed in, but its output comes back with a non-zero status; such output must not
// reach the callback as a packet.
TEST_F(EncoderFixture, EncodingErrorYieldsNoPacket) {
    service->outputStatus = -12902;
    encoder->encode(frame(640, 480), MediaTime::micros(1));
    EXPECT_TRUE(packets.empty());
}

// invalidate() ends the session, not the encoder: the same size that was in use before opens a
// second one.
TEST_F(EncoderFixture, InvalidateEndsTheSessionAndTheNextFrameStartsAgain) {
    encoder->encode(frame(640, 480), MediaTime::micros(1));
    encoder->invalidate();
    EXPECT_FALSE(encoder->hasSession());
    encoder->encode(frame(640, 480), MediaTime::micros(2));
    ASSERT_EQ(service->sessions().size(), 2u);
    EXPECT_TRUE(service->sessions()[0].invalidated);
    EXPECT_TRUE(packets.back().isKeyframe);
}

}  // namespace
}  // namespace quorvel
