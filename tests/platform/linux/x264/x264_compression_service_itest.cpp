#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

#include "platform/linux/x264/x264_compression_service.h"

namespace quorvel {
namespace {

struct Output {
    int status = 0;
    std::optional<EncodedSample> sample;
};

PixelBufferRef gradient(int w, int h, int shift) {
    auto frame = std::make_shared<PixelBuffer>(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            frame->luma[std::size_t(y * w + x)] = std::uint8_t(16 + (x + y + shift) % 200);
    std::fill(frame->chroma.begin(), frame->chroma.end(), 128);
    return frame;
}

// Splits a payload of 4-byte length-prefixed NAL units; empty when the lengths do not add up.
std::vector<int> nalTypes(const Data& payload) {
    std::vector<int> types;
    std::size_t at = 0;
    while (at + 4 <= payload.size()) {
        const std::size_t n = (std::size_t(payload[at]) << 24) | (std::size_t(payload[at + 1]) << 16) |
                              (std::size_t(payload[at + 2]) << 8) | payload[at + 3];
        at += 4;
        if (n == 0 || at + n > payload.size()) return {};
        types.push_back(payload[at] & 0x1F);
        at += n;
    }
    return at == payload.size() ? types : std::vector<int>{};
}

TEST(X264CompressionService, KeyframesCarrySpsAndPpsAndPayloadsAreLengthPrefixed) {
    X264CompressionService service;
    auto session = service.makeSession(640, 360, true);
    ASSERT_TRUE(session);
    EXPECT_FALSE(service.makeSession(641, 360, true));  // 4:2:0 needs even sizes
    session->setMaxKeyFrameInterval(600);
    session->setExpectedFrameRate(60);
    session->setAverageBitRate(4'000'000);
    ASSERT_TRUE(session->prepareToEncodeFrames());

    std::vector<Output> outputs;
    const auto handler = [&](int status, std::optional<EncodedSample> s) {
        outputs.push_back({status, std::move(s)});
    };
    for (int i = 0; i < 4; ++i) {
        session->encodeFrame(gradient(640, 360, i * 3), MediaTime::micros(1'000'000 + i * 16'667), i == 2,
                             handler);
    }
    EXPECT_TRUE(session->setAverageBitRate(1'000'000));  // applied while running
    session->encodeFrame(gradient(640, 360, 20), MediaTime::invalid(), false, handler);

    ASSERT_EQ(outputs.size(), 5u);  // zero latency: one output per frame, at once
    const bool expectedKey[] = {true, false, true, false, false};
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(outputs[i].status, 0);
        ASSERT_TRUE(outputs[i].sample);
        const auto& s = *outputs[i].sample;
        EXPECT_EQ(s.isKeyframe, expectedKey[i]);
        const auto types = nalTypes(s.accessUnit);
        ASSERT_FALSE(types.empty());
        if (expectedKey[i]) {
            ASSERT_EQ(s.parameterSets.size(), 2u);
            EXPECT_EQ(s.parameterSets.at(0).at(0) & 0x1F, 7);                  // SPS, bare
            EXPECT_EQ(s.parameterSets.at(1).at(0) & 0x1F, 8);                  // PPS
            EXPECT_EQ(s.parameterSets.at(0).at(1), 100);                       // profile_idc High
            EXPECT_NE(std::find(types.begin(), types.end(), 5), types.end());  // IDR slice
        } else {
            EXPECT_TRUE(s.parameterSets.empty());
            EXPECT_EQ(std::find(types.begin(), types.end(), 7), types.end());  // no SPS in-band
        }
    }
    EXPECT_EQ(outputs[1].sample->presentationTime, MediaTime::micros(1'016'667));
    session->invalidate();
}

// The entropy coder a session's keyframe announces: entropy_coding_mode_flag, the bit after
// the PPS's two ids (both 0, one bit each).
bool usesCabac(const EncodedSample& keyframe) {
    const Data& pps = keyframe.parameterSets.at(1);
    EXPECT_EQ(pps.at(1) & 0xC0, 0xC0);  // pic_parameter_set_id 0, seq_parameter_set_id 0
    return (pps.at(1) >> 5) & 1;
}

// The default service picks the preset and the entropy coder for each session from the
// cores the calling thread may use and the session's picture size: CABAC only from 3
// cores and up to about 1920x1200, CAVLC for larger pictures (a 4K screen's is scaled to
// 2560x1440) and on fewer cores.
TEST(X264CompressionService, EntropyCoderFollowsTheCoresAndThePictureSize) {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    std::vector<int> cores;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &all)) cores.push_back(c);
    struct Case {
        int cores, width, height;
        bool cabac;
    } cases[] = {
        {2, 1920, 1080, false}, {2, 2560, 1440, false}, {4, 1280, 720, true},
        {4, 1920, 1080, true},  {4, 1920, 1200, true},  {4, 2560, 1440, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.cores) + " cores, " + std::to_string(c.width) + "x" +
                     std::to_string(c.height));
        if (int(cores.size()) < c.cores) {
            std::printf("skipped: %d cores allowed\n", int(cores.size()));
            continue;
        }
        std::optional<bool> cabac;
        // On a thread of its own, limited to the case's cores.
        std::thread([&] {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (int i = 0; i < c.cores; ++i) CPU_SET(cores[std::size_t(i)], &set);
            ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
            X264CompressionService service;
            auto session = service.makeSession(c.width, c.height, true);
            ASSERT_TRUE(session);
            session->setProfileLevel(H264ProfileLevel::constrainedHighAutoLevel);
            ASSERT_TRUE(session->prepareToEncodeFrames());
            session->encodeFrame(gradient(c.width, c.height, 0), MediaTime::micros(1'000'000), true,
                                 [&](int status, std::optional<EncodedSample> s) {
                                     ASSERT_EQ(status, 0);
                                     ASSERT_TRUE(s && s->isKeyframe);
                                     cabac = usesCabac(*s);
                                 });
        }).join();
        ASSERT_TRUE(cabac);
        EXPECT_EQ(*cabac, c.cabac);
    }
}

}  // namespace
}  // namespace quorvel
