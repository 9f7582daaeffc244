/*
 * Checks recording, H.264 parsing and decoding with packets made by encodeTestStream. The recorder
 * cases feed packets through addVideo into a temporary folder made for each test, close the file
 * with finish, and let ffprobe read it back as an independent judge. The other cases look at
 * parameter sets and decoder state in memory. Recorder and decoder share one rule of order:
 * nothing is accepted before a keyframe.
 */
#include "tools/quorvel/stream_recorder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tests/tools/quorvel/h264_test_stream.h"
#include "tools/quorvel/h264_decoder.h"
#include "tools/quorvel/h264_stream.h"

namespace quorvel {
namespace {

using ::testing::HasSubstr;

// Captures standard output only. If popen fails the result is empty, which the callers'
// comparisons then reject.
std::string run(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
        pclose(pipe);
    }
    return out;
}

class Recording : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X's in place, so the template must be a writable array, not a
        // string literal.
        char pattern[] = "/tmp/quorvel-recorder-test.XXXXXX";
        directory = ::mkdtemp(pattern);
    }
    void TearDown() override { std::filesystem::remove_all(directory); }
    std::string directory;
};

TEST_F(Recording, Mp4AndMatroskaHoldThePacketsAsTheyCame) {
    // Two non-key packets first: they are skipped until the keyframe.
    auto packets = test::encodeTestStream(352, 288, 24, 12);
    // Each insert shifts the rest by one, so packets[6] on the next line is the old packets[5]
    // again. 26 packets go in and 24 are counted.
    packets.insert(packets.begin(), packets[5]);
    packets.insert(packets.begin(), packets[6]);
    for (const std::string name : {"a.mp4", "b.mkv"}) {
        const std::string path = directory + "/" + name;
        StreamRecorder recorder(path, false);
        for (const auto& p : packets) recorder.addVideo(p);
        recorder.finish();
        EXPECT_EQ(recorder.videoFrames(), 24);
        const auto probe =
            run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                "stream=codec_name,width,height,nb_read_frames -of csv=p=0 '" +
                path + "'");
        EXPECT_EQ(probe, "h264,352,288,24\n") << name;
        // Only the finished file is in the folder.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory), {}), name == "a.mp4" ? 1 : 2);
    }
}

// A screen that stays still sends nothing: the last frame is held until the end the
// recorder is given, so the file lasts as long as the recording did.
TEST_F(Recording, TheLastFrameLastsUntilTheEndOfTheRecording) {
    const auto packets = test::encodeTestStream(64, 64, 6);  // 30 fps: the last at 166 ms
    const std::uint64_t first = packets.front().timestampMicros;
    for (const std::string name : {"still.mp4", "still.mkv"}) {
        const std::string path = directory + "/" + name;
        StreamRecorder recorder(path, false);
        for (const auto& p : packets) recorder.addVideo(p);
        // The end is a point on the packets' own clock, not a length, hence first plus two
        // seconds.
        recorder.finish(first + 2'000'000);
        EXPECT_EQ(recorder.durationMicros(), 2'000'000) << name;
        // The sixth frame starts 5/30 s = 166,667 microseconds after the first, so it is held for
        // 1,833,333. The tolerance of 1 covers rounding.
        EXPECT_NEAR(double(recorder.lastFrameMicros()), 2'000'000 - 166'667, 1) << name;
        const auto duration =
            run("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + path + "'");
        EXPECT_NEAR(std::atof(duration.c_str()), 2.0, 0.02) << name << ": " << duration;
    }
}

TEST_F(Recording, RefusesNamesAndCombinationsItCannotWrite) {
    EXPECT_THROW(StreamRecorder(directory + "/x.avi", false), RecorderError);
    try {
        StreamRecorder(directory + "/x.mp4", true);
        ADD_FAILURE();
    } catch (const RecorderError& e) {
        EXPECT_THAT(e.what(), HasSubstr(".mkv"));
    }
    {
        StreamRecorder recorder(directory + "/never.mkv", false);
        auto packets = test::encodeTestStream(64, 64, 3);
        EXPECT_FALSE(recorder.addVideo(packets[1]));
        EXPECT_THROW(recorder.finish(), RecorderError);
    }
    {
        // Abandoned midway: nothing is left behind.
        StreamRecorder recorder(directory + "/abandoned.mkv", false);
        for (const auto& p : test::encodeTestStream(64, 64, 3)) recorder.addVideo(p);
    }
    // Checked after both scopes close, because the recorders' destructors must have run by then.
    // It covers the refused names too.
    EXPECT_TRUE(std::filesystem::is_empty(directory));
}

TEST(H264Stream, AvcCAndSizeComeFromTheParameterSets) {
    const auto packets = test::encodeTestStream(100, 60, 1);
    ASSERT_TRUE(packets[0].isKeyframe);
    const auto& sets = packets[0].parameterSets;
    ASSERT_EQ(sets.size(), 2u);
    // 100x60 takes 7x4 macroblocks of 16 pixels, so the crop of 12 columns and 4 rows has to come
    // off.
    const auto size = H264Stream::spsSize(sets[0]);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 100);  // cropped from 112x64 macroblocks
    EXPECT_EQ(size->height, 60);
    const auto record = H264Stream::avcC(sets);
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)[0], 1);
    // Byte 0 of the SPS is its NAL header, so the profile is byte 1.
    EXPECT_EQ((*record)[1], sets[0][1]);  // profile
    EXPECT_EQ((*record)[4], 0xFF);        // 4-byte lengths
    EXPECT_EQ((*record)[5], 0xE1);        // one SPS
    EXPECT_FALSE(H264Stream::avcC({sets[0]}));
    // The length prefix claims 5 bytes but only 2 follow.
    EXPECT_FALSE(H264Stream::units(Data{0, 0, 0, 5, 1, 2}));
}

TEST(H264Decoder, StartsAtAKeyframeAndAsksForOneAfterAnError) {
    // With a keyframe every 5 frames, packets 0 and 5 are the points where decoding can start or
    // resume.
    const auto packets = test::encodeTestStream(160, 120, 10, 5);
    H264Decoder decoder;
    EXPECT_FALSE(decoder.decode(packets[1]));  // no keyframe yet: skipped
    EXPECT_EQ(decoder.errors(), 0);
    auto picture = decoder.decode(packets[0]);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width(), 160);
    EXPECT_FALSE(decoder.needsKeyframe());
    VideoPacket broken = packets[1];
    broken.payload.resize(broken.payload.size() / 2);  // a length now runs past the end
    EXPECT_FALSE(decoder.decode(broken));
    EXPECT_TRUE(decoder.needsKeyframe());
    EXPECT_FALSE(decoder.decode(packets[2]));  // waits for the next keyframe
    EXPECT_TRUE(decoder.decode(packets[5]));
    EXPECT_THAT(picture->png().substr(1, 3), "PNG");
}

}  // namespace
}  // namespace quorvel
