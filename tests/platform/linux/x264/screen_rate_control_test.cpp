#include "platform/linux/x264/screen_rate_control.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace quorvel {
namespace {

using Kind = ScreenRateControl::Kind;
using Plan = ScreenRateControl::Plan;

constexpr std::int64_t pixels = 1920 * 1080;
constexpr std::int64_t fullRate = 6'220'800;

// A page of small text as x264 encodes it (measured at 1080p): keyframes halve every 16
// quantiser steps from 5.5 Mbit at 30; a refinement costs 0.03 of a keyframe at its
// quantiser per step; changing frames halve every 6 quantiser steps from `changeBits`
// at 18.
struct Page {
    double changeBits = 100'000;
    double keyframe(int qp) const { return 5.5e6 * std::exp2((30.0 - qp) / 16); }
    std::int64_t cost(const Plan& plan, int pictureQp) const {
        switch (plan.kind) {
            case Kind::keyframe:
                return std::int64_t(keyframe(plan.qp));
            case Kind::refinement:
                return std::int64_t(keyframe(plan.qp) * std::min(1.0, 0.03 * (pictureQp - plan.qp)));
            case Kind::change:
                return std::int64_t(changeBits * std::exp2((18.0 - plan.qp) / 6));
            case Kind::skip:
                return 0;
        }
        return 0;
    }
};

struct Sent {
    int frames = 0;
    double bits = 0;
};

// Follows refinementDelayMicros() as the streamer does until it says nothing more is
// needed or `until` passes; returns what was sent.
Sent refineUntil(ScreenRateControl& control, const Page& page, std::int64_t& now, std::int64_t until) {
    Sent sent;
    while (auto delay = control.refinementDelayMicros(now)) {
        if (now + *delay > until) break;
        now += std::max<std::int64_t>(1, *delay);
        const int before = control.pictureQp();
        const Plan plan = control.planRefinement(now);
        const std::int64_t bits = page.cost(plan, before);
        control.encoded(plan, bits);
        if (plan.kind != Kind::skip) {
            ++sent.frames;
            sent.bits += double(bits);
        }
    }
    return sent;
}

// A session's first frame: the page's keyframe at `now`, encoded.
Plan keyframeAt(ScreenRateControl& control, const Page& page, std::int64_t now) {
    const Plan key = control.planChange(now, false);
    control.encoded(key, page.cost(key, 0));
    return key;
}

TEST(ScreenRateControl, AStillPageConvergesToTheGoalWithinHalfASecondThenSendsNothing) {
    ScreenRateControl::Settings settings;
    ScreenRateControl control(settings, pixels, fullRate);
    const Page page;
    std::int64_t now = 1'000'000;
    const Plan key = control.planChange(now, false);
    ASSERT_EQ(key.kind, Kind::keyframe);  // the first frame of a session
    EXPECT_GE(key.qp, settings.keyframeMinQp);
    EXPECT_LE(page.keyframe(key.qp), settings.keyframeShare * control.capacityBits() * 1.05);
    control.encoded(key, page.cost(key, 0));

    refineUntil(control, page, now, 1'500'000);
    EXPECT_EQ(control.pictureQp(), settings.goalQp);
    EXPECT_FALSE(control.refinementDelayMicros(now));
    const Sent later = refineUntil(control, page, now, 60'000'000);
    EXPECT_EQ(later.frames, 0);
}

// The schedule of a still page's refinement: each frame finer than the last, never
// coarser than where it started nor finer than the goal, all of it within the budget, and
// at the goal within 2 s, for the default still-picture floor and the changes' own floor.
TEST(ScreenRateControl, RefinementOnlySharpensDownToTheStillFloorWithinTheBudget) {
    for (const int goal : {ScreenRateControl::Settings{}.goalQp, 18}) {
        SCOPED_TRACE(goal);
        ScreenRateControl::Settings settings;
        settings.goalQp = goal;
        ScreenRateControl control(settings, pixels, fullRate);
        const Page page;
        std::int64_t now = 0;
        const Plan key = keyframeAt(control, page, now);
        std::vector<int> quantisers;
        double bits = page.cost(key, 0);
        while (auto delay = control.refinementDelayMicros(now)) {
            now += std::max<std::int64_t>(1, *delay);
            ASSERT_LT(now, 10'000'000) << "still refining after 10 s";
            const int before = control.pictureQp();
            const Plan plan = control.planRefinement(now);
            const std::int64_t cost = page.cost(plan, before);
            control.encoded(plan, cost);
            if (plan.kind == Kind::skip) continue;
            ASSERT_EQ(plan.kind, Kind::refinement);
            quantisers.push_back(plan.qp);
            bits += double(cost);
            if (plan.qp == goal) {
                EXPECT_LE(now, 2'000'000);
            }
        }
        ASSERT_FALSE(quantisers.empty());
        EXPECT_LT(quantisers.front(), key.qp);
        for (std::size_t i = 1; i < quantisers.size(); ++i) EXPECT_LT(quantisers[i], quantisers[i - 1]);
        EXPECT_EQ(quantisers.back(), goal);
        // The bucket's start plus what the link carried meanwhile.
        EXPECT_LE(bits, control.capacityBits() + double(fullRate) * double(now) / 1e6);
    }
}

// A session on the default settings, whose still floor is finer than the changes' floor,
// after its first keyframe.
class BelowTheChangeFloor : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_LT(settings.goalQp, settings.changeQp);
        keyframeAt(control, page, now);
    }
    ScreenRateControl::Settings settings;
    ScreenRateControl control{settings, pixels, fullRate};
    Page page;
    std::int64_t now = 0;
};

// A still page refined below the changes' floor: a change on it is coded no finer than
// that floor (changes stay cheap and quick), what changed is refined again once the
// screen rests, and then nothing more is sent.
TEST_F(BelowTheChangeFloor, AChangeOnARefinedPageKeepsTheChangeFloorAndIsRefinedAgain) {
    const Sent first = refineUntil(control, page, now, 5'000'000);
    ASSERT_EQ(control.pictureQp(), settings.goalQp);

    page.changeBits = 20'000;  // a few characters typed
    now += 3'000'000;
    const Plan change = control.planChange(now, false);
    ASSERT_EQ(change.kind, Kind::change);
    EXPECT_GE(change.qp, settings.changeQp);
    control.encoded(change, page.cost(change, control.pictureQp()));
    EXPECT_EQ(control.pictureQp(), change.qp);
    // Only the change is coarse: its refinement is cheap, so it waits only for the screen
    // to rest, not for the budget a whole page would need.
    const auto delay = control.refinementDelayMicros(now);
    ASSERT_TRUE(delay);
    EXPECT_LE(*delay, std::int64_t(settings.fineRefineAfterSeconds * 1e6));
    const Sent again = refineUntil(control, page, now, now + 2'000'000);
    EXPECT_EQ(control.pictureQp(), settings.goalQp);
    EXPECT_GE(again.frames, 1);
    EXPECT_GE(first.frames, 1);
    EXPECT_FALSE(control.refinementDelayMicros(now));
}

// A pause within a burst of changes (scrolling that stutters for a few frames) refines
// the picture only to the changes' quantiser; the still floor's dearer frames come once
// the screen has rested, and so do not eat the budget the next changes need.
TEST_F(BelowTheChangeFloor, APauseInABurstRefinesOnlyToTheChangeFloor) {
    for (int i = 1; i <= 30; ++i) {  // half a second of scrolling
        now = i * 16'667;
        const Plan plan = control.planChange(now, false);
        control.encoded(plan, page.cost(plan, control.pictureQp()));
    }
    const std::int64_t lastChange = now;
    const auto pauseEnds = lastChange + std::int64_t(settings.fineRefineAfterSeconds * 1e6) - 1;
    refineUntil(control, page, now, pauseEnds);
    EXPECT_EQ(control.pictureQp(), settings.changeQp);  // the coarse keyframe is gone
    const auto next = control.refinementDelayMicros(now);
    ASSERT_TRUE(next);
    EXPECT_GT(now + *next, pauseEnds);  // nothing finer during the pause

    refineUntil(control, page, now, lastChange + 3'000'000);  // the screen rests
    EXPECT_EQ(control.pictureQp(), settings.goalQp);
    EXPECT_FALSE(control.refinementDelayMicros(now));
}

TEST(ScreenRateControl, TheBudgetRefillsWithWallTimeNotWithFrames) {
    ScreenRateControl control({}, pixels, fullRate);
    Page page;
    std::int64_t now = 0;
    control.encoded(control.planChange(now, false), 4'000'000);  // a keyframe
    page.changeBits = 8e6;                                       // a change far beyond the budget: into debt
    now += 16'667;
    control.encoded(control.planChange(now, false), page.changeBits);
    ASSERT_LT(control.levelBits(), 0);
    now += 16'667;
    EXPECT_EQ(control.planChange(now, false).kind, Kind::skip);  // held back
    EXPECT_TRUE(control.pending());
    // No frames at all for a while: the held-back change goes out once time refilled it.
    const auto delay = control.refinementDelayMicros(now);
    ASSERT_TRUE(delay);
    EXPECT_GT(*delay, 100'000);
    now += *delay;
    EXPECT_EQ(control.planRefinement(now).kind, Kind::change);
    // Ten still seconds fill the bucket to its capacity, not beyond.
    control.encoded({}, 0);
    now += 10'000'000;
    control.planRefinement(now);
    EXPECT_DOUBLE_EQ(control.levelBits(), control.capacityBits());
}

TEST(ScreenRateControl, KeyframesAreBoundByTheLinksScale) {
    struct Case {
        double scale;
        int minQp, maxQp;
    };
    int previousQp = 0;
    for (const Case c : {Case{1.0, 30, 46}, Case{0.49, 44, 51}, Case{0.25, 48, 51}}) {
        SCOPED_TRACE(c.scale);
        ScreenRateControl control({}, pixels, fullRate);
        control.setBitRate(std::int64_t(fullRate * c.scale));
        std::int64_t now = 0;
        control.encoded(control.planChange(now, false), 3'000'000);
        now += 20'000'000;  // long still: the bucket is full
        const Plan key = control.planChange(now, true);
        ASSERT_EQ(key.kind, Kind::keyframe);
        EXPECT_GE(key.qp, c.minQp);
        EXPECT_LE(key.qp, c.maxQp);
        EXPECT_GE(key.qp, previousQp);  // a slower link gets a coarser keyframe
        previousQp = key.qp;
    }
}

TEST(ScreenRateControl, ACongestedLinkGetsFewerSmallerFramesAndKeepsItsRate) {
    struct Result {
        int frames = 0;
        double bits = 0;
    };
    const auto run = [](double scale) {
        ScreenRateControl control({}, pixels, fullRate);
        const std::int64_t rate = std::int64_t(fullRate * scale);
        control.setBitRate(rate);
        Page page;
        page.changeBits = 400'000;  // busy content: 24 Mbit/s at the finest quantiser
        Result r;
        std::int64_t now = 0;
        control.encoded(control.planChange(now, false), 1'000'000);
        for (int i = 1; i <= 600; ++i) {  // ten seconds of 60 fps changes
            now = i * 16'667;
            const Plan plan = control.planChange(now, false);
            const std::int64_t bits = page.cost(plan, control.pictureQp());
            control.encoded(plan, bits);
            if (plan.kind == Kind::skip) continue;
            ++r.frames;
            r.bits += double(bits);
        }
        EXPECT_LE(r.bits, double(rate) * 10 * 1.2);
        return r;
    };
    const Result full = run(1.0), congested = run(0.25);
    EXPECT_LT(congested.bits / congested.frames, full.bits / full.frames);
    EXPECT_LE(congested.frames, full.frames);
}

// A screen busy everywhere (a large screen's scrolling page, scaled down): changes cost
// far more than their share of the rate at the finest quantiser, though less at the
// coarsest. Changes keep coming at 60 fps, none held back for lack of budget, after the
// first keyframe and after one asked for later with the bucket spent (a finer quantiser
// after it would refine the whole page as well and put the bucket in debt); and the
// link's rate holds.
TEST(ScreenRateControl, ABusyScreenKeepsItsFramesAfterAKeyframe) {
    ScreenRateControl control({}, pixels, fullRate);
    Page page;
    page.changeBits = 3'000'000;  // 180 Mbit/s at 18, 4 at 51; the share of a frame is 0.1 Mbit
    std::int64_t now = 0;
    keyframeAt(control, page, now);
    constexpr int request = 120;
    int heldBack = 0, heldBackAfterRequest = 0;
    double bits = 0;
    for (int i = 1; i <= 240; ++i) {  // four seconds of 60 fps changes
        now = i * 16'667;
        const Plan plan = control.planChange(now, i == request);
        const std::int64_t cost = page.cost(plan, control.pictureQp());
        control.encoded(plan, cost);
        bits += double(cost);
        if (i == request) {
            EXPECT_EQ(plan.kind, Kind::keyframe);
        }
        if (plan.kind == Kind::skip) {
            ++(i > request ? heldBackAfterRequest : heldBack);
        }
    }
    EXPECT_EQ(heldBack, 0);
    EXPECT_EQ(heldBackAfterRequest, 0);
    EXPECT_LE(bits, control.capacityBits() + double(fullRate) * 4);
}

TEST(ScreenRateControl, AKeyframeComesAtTheKeyframeIntervalEvenWhenRefining) {
    ScreenRateControl control({}, pixels, fullRate);
    control.setMaxKeyFrameInterval(10);
    std::int64_t now = 0;
    control.encoded(control.planChange(now, false), 3'000'000);
    int keyframes = 0;
    for (int i = 1; i <= 25; ++i) {
        now += 100'000;
        const Plan plan = control.planChange(now, false);
        if (plan.kind == Kind::keyframe) ++keyframes;
        control.encoded(plan, plan.kind == Kind::keyframe ? 3'000'000 : 20'000);
    }
    EXPECT_EQ(keyframes, 2);  // frames 10 and 20 after the first
}

}  // namespace
}  // namespace quorvel
