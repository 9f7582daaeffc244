#include "platform/linux/capture/sample_outlet.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <vector>

#include "kit/dispatch/serial_queue.h"

namespace quorvel {
namespace {

// An outlet whose samples go to a video queue that can be held shut, as a busy encoder
// holds it, and are recorded there.
class SampleOutletTest : public testing::Test {
protected:
    void SetUp() override {
        outlet_.setHandler(queue_, [this](const VideoSample& sample) {
            std::lock_guard lock(mutex_);
            received_.push_back(sample);
        });
    }
    // A test that stopped early may have left samples on the queue; they touch
    // received_, so they run before it goes.
    void TearDown() override {
        queue_.sync([] {});
    }
    // Holds the queue until the returned promise is set (or destroyed).
    std::promise<void> holdQueue() {
        std::promise<void> open;
        queue_.async([shut = open.get_future().share()] { shut.wait(); });
        return open;
    }
    // Everything posted so far, once the queue has run it.
    std::vector<VideoSample> received() {
        queue_.sync([] {});
        std::lock_guard lock(mutex_);
        return received_;
    }

    std::shared_ptr<ManualHostClock> clock_ = std::make_shared<ManualHostClock>(5'000'000);
    SerialQueue queue_{"quorvel.test.video"};
    SampleOutlet outlet_{3, clock_};
    std::mutex mutex_;
    std::vector<VideoSample> received_;
};

TEST_F(SampleOutletTest, AFrameIsStampedWhenItsBufferIsReservedAndPostedConverted) {
    auto slot = outlet_.reserve(4, 2);
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->capturedMicros, 5'000'000u);
    clock_->advance(40'000);  // the grab and the conversion take time; the stamp stays the grab's
    const std::vector<std::uint8_t> white(4 * 2 * 4, 0xFF);
    const PixelBuffer* buffer = slot->buffer.get();
    outlet_.deliver(std::move(*slot), white.data(), 4 * 4, 4, 2);

    const auto samples = received();
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].frameStatus, std::int64_t(FrameStatus::complete));
    EXPECT_EQ(samples[0].presentationTime, MediaTime::micros(5'000'000));
    ASSERT_EQ(samples[0].imageBuffer.get(), buffer);
    EXPECT_EQ(samples[0].imageBuffer->luma, std::vector<std::uint8_t>(8, 235));  // white in video range
}

TEST_F(SampleOutletTest, AnIdleSampleCarriesNoPictureAndTheTimeItWasPosted) {
    clock_->set(7'000'000);
    outlet_.postIdle();
    const auto samples = received();
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].frameStatus, std::int64_t(FrameStatus::idle));
    EXPECT_FALSE(samples[0].imageBuffer);
    EXPECT_EQ(samples[0].presentationTime, MediaTime::micros(7'000'000));
}

TEST_F(SampleOutletTest, AFullQueueRefusesNewFramesUntilItsSamplesAreThrough) {
    auto open = holdQueue();
    for (int i = 0; i < SampleOutlet::maxPending; ++i) {
        auto slot = outlet_.reserve(2, 2);
        ASSERT_TRUE(slot) << i;
        const std::vector<std::uint8_t> black(2 * 2 * 4, 0);
        outlet_.deliver(std::move(*slot), black.data(), 2 * 4, 2, 2);
    }
    EXPECT_FALSE(outlet_.reserve(2, 2)) << "the newest picture waits for the encoder instead of queueing up";
    open.set_value();
    EXPECT_EQ(received().size(), std::size_t(SampleOutlet::maxPending));
    EXPECT_TRUE(outlet_.reserve(2, 2));
}

TEST(SampleOutlet, ABufferStillHeldDownstreamIsNotReservedAgain) {
    SampleOutlet outlet(1, std::make_shared<ManualHostClock>());
    auto held = outlet.reserve(2, 2);
    ASSERT_TRUE(held);
    EXPECT_FALSE(outlet.reserve(2, 2));
    held.reset();
    EXPECT_TRUE(outlet.reserve(2, 2));
}

TEST(SampleOutlet, WithoutAHandlerNothingIsPostedAndNothingCountsAsPending) {
    SampleOutlet outlet(3, std::make_shared<ManualHostClock>());
    for (int i = 0; i <= SampleOutlet::maxPending; ++i) outlet.postIdle();
    EXPECT_TRUE(outlet.reserve(2, 2));
}

}  // namespace
}  // namespace quorvel
