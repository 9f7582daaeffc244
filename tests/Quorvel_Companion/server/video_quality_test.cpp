#include "Quorvel_Companion/server/video_quality.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quorvel {
namespace {

using Decision = VideoQuality::Decision;

struct QualityFixture : ::testing::Test {
    std::shared_ptr<ManualUptime> clock = std::make_shared<ManualUptime>(1000.0);
    VideoQuality quality{clock};

    // Moves the clock first, because video() reads the time from it.
    Decision at(double time, bool key, int queued) {
        clock->set(time);
        return quality.video(key, queued);
    }
};

TEST_F(QualityFixture, SendLimitIsFewerThanThreeQueued) {
    const struct {
        int queued;
        bool sent;
    } cases[] = {{0, true}, {2, true}, {3, false}, {10, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.queued);
        // A refused frame leaves the object waiting for a keyframe, which would spoil the next
        // row, so each row gets its own.
        VideoQuality q(clock);
        const Decision d = q.video(false, c.queued);
        EXPECT_EQ(d.send, c.sent);
        EXPECT_FALSE(d.requestKeyframe);  // not while the link is full
        EXPECT_EQ(q.awaitingKeyframe(), !c.sent);
    }
}

TEST_F(QualityFixture, TheKeyframeAfterADropIsAskedForOnceTheLinkHasRoom) {
    const Decision drop = quality.video(false, 3);
    EXPECT_EQ(drop.requestKeyframe, false);
    EXPECT_TRUE(drop.watchForRoom);
    EXPECT_EQ(quality.video(false, 5), (Decision{false, false, std::nullopt}));
    EXPECT_EQ(quality.video(false, 2), (Decision{false, true, std::nullopt}));
    EXPECT_EQ(quality.video(false, 0), (Decision{false, false, std::nullopt}));  // asked already
    EXPECT_FALSE(quality.roomAgain());                                           // a delta met the room first
    EXPECT_TRUE(quality.video(true, 0).send);
    EXPECT_FALSE(quality.awaitingKeyframe());
}

TEST_F(QualityFixture, RoomWithoutAFrameAsksForTheKeyframeOncePerDrop) {
    EXPECT_FALSE(quality.roomAgain());  // nothing was dropped
    quality.video(false, 3);
    EXPECT_TRUE(quality.roomAgain());
    EXPECT_FALSE(quality.roomAgain());
    EXPECT_EQ(quality.video(false, 0), (Decision{false, false, std::nullopt}));  // asked already
    quality.video(true, 0);
    EXPECT_FALSE(quality.roomAgain());
    // The next drop asks again.
    EXPECT_TRUE(quality.video(false, 4).watchForRoom);
    EXPECT_TRUE(quality.roomAgain());
}

TEST_F(QualityFixture, AwaitingKeyframeDropsDeltasUntilAKeyframeGoesOutOnAnyQueue) {
    quality.awaitKeyframe();
    // The owner asks for this keyframe itself (a new stream, a new phone).
    EXPECT_EQ(quality.video(false, 0), (Decision{false, false, std::nullopt}));
    EXPECT_FALSE(quality.roomAgain());
    EXPECT_TRUE(quality.awaitingKeyframe());
    EXPECT_EQ(quality.video(true, 10), (Decision{true, false, std::nullopt}));
    EXPECT_FALSE(quality.awaitingKeyframe());
    EXPECT_TRUE(quality.video(false, 0).send);
}

TEST_F(QualityFixture, CongestionStepsDownAtMostEveryHalfSecond) {
    // The gap must be more than half a second: 0.5 still gives one step, 0.6 gives two.
    const struct {
        double gap;
        int steps;
    } cases[] = {{0.3, 1}, {0.5, 1}, {0.6, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gap);
        VideoQuality q(clock);
        clock->set(1000.0);
        int steps = q.video(false, 3).newScale ? 1 : 0;
        clock->set(1000.0 + c.gap);
        q.awaitKeyframe();
        // The first drop left the object waiting; this keyframe ends that, so the next delta is
        // judged by its queue and counts as congestion.
        q.video(true, 0);
        steps += q.video(false, 3).newScale ? 1 : 0;
        EXPECT_EQ(steps, c.steps);
        EXPECT_DOUBLE_EQ(q.lastCongestion(), 1000.0 + c.gap);
    }
}

TEST_F(QualityFixture, LastingCongestionThenCalmFollowsTheScaleSequence) {
    std::vector<double> scales;
    double t = 1000.0;
    for (int i = 0; i < 8; ++i, t += 0.6) {
        quality.video(true, 0);  // a keyframe clears the wait, so the next delta meets the queue
        if (auto s = at(t, false, 5).newScale) scales.push_back(*s);
    }
    // Each step multiplies by 0.7, and the fourth would give 0.2401, so it stops at the floor of
    // 0.25. The other four of the eight rounds change nothing.
    const double down[] = {0.7, 0.49, 0.343, 0.25};
    ASSERT_EQ(scales.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(scales[i], down[i], 1e-12);
    EXPECT_DOUBLE_EQ(quality.bitrateScale(), 0.25);

    // At the floor, congestion only moves lastCongestion.
    const double step = quality.lastQualityStep();
    quality.video(true, 0);
    EXPECT_EQ(at(t += 1, false, 5).newScale, std::nullopt);
    EXPECT_DOUBLE_EQ(quality.lastCongestion(), t);
    EXPECT_DOUBLE_EQ(quality.lastQualityStep(), step);

    // Calm: nothing before 3 s after the last congestion, then one step per 2 s at most.
    const double congested = t;
    quality.video(true, 0);
    EXPECT_EQ(at(congested + 3.0, false, 0).newScale, std::nullopt);  // strictly more than 3 s
    scales.clear();
    for (double u = congested + 3.01; u < congested + 40; u += 0.5) {
        if (auto s = at(u, false, 0).newScale) scales.push_back(*s);
    }
    // Each step up multiplies by 1.2: 0.25 becomes 0.3, then 0.36. The last would be about 1.075
    // and is capped at 1.0.
    const double up[] = {0.3, 0.36, 0.432, 0.5184, 0.62208, 0.746496, 0.8957952, 1.0};
    ASSERT_EQ(scales.size(), std::size(up));
    for (std::size_t i = 0; i < scales.size(); ++i) EXPECT_NEAR(scales[i], up[i], 1e-9);
    EXPECT_EQ(at(congested + 60, false, 0).newScale, std::nullopt);  // at the ceiling
}

TEST_F(QualityFixture, StepUpWaitsMoreThanTwoSecondsAfterTheLastStep) {
    at(1000.0, false, 3);  // step down at 1000
    quality.video(true, 0);
    EXPECT_EQ(at(1003.5, false, 0).newScale.has_value(), true);  // 3.5 s calm, 3.5 s since the step
    EXPECT_EQ(at(1005.5, false, 0).newScale, std::nullopt);      // exactly 2 s since: not more
    EXPECT_TRUE(at(1005.6, false, 0).newScale.has_value());
}

TEST_F(QualityFixture, ResetScaleReturnsToFullRateWithoutAStep) {
    at(1000.0, false, 3);
    ASSERT_LT(quality.bitrateScale(), 1.0);
    const double step = quality.lastQualityStep();
    // Only the scale goes back to 1.0. The time of the last step stays, so later steps are still
    // spaced from the real one.
    quality.resetScale();
    EXPECT_DOUBLE_EQ(quality.bitrateScale(), 1.0);
    EXPECT_DOUBLE_EQ(quality.lastQualityStep(), step);
}

TEST(VideoQualityAudio, AtMostEightQueued) {
    EXPECT_TRUE(VideoQuality::allowsAudio(0));
    EXPECT_TRUE(VideoQuality::allowsAudio(8));
    EXPECT_FALSE(VideoQuality::allowsAudio(9));
}

}  // namespace
}  // namespace quorvel
