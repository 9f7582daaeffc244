/*
 * Pins down how the pool lends out picture buffers. A buffer is free again once its handle is
 * gone, a request that finds every place held gets an empty handle, and size() counts held and
 * free buffers alike.
 */
#include "platform/linux/capture/pixel_buffer_pool.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(PixelBufferPool, HandsOutUpToItsCapacityAndReusesWhatCameBack) {
    PixelBufferPool pool(2);
    auto first = pool.take(64, 32);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->width, 64);
    EXPECT_EQ(first->height, 32);
    EXPECT_EQ(first->luma.size(), std::size_t(64 * 32));
    // Chroma takes half the bytes of luma: 64 * 16 = 1024 against 64 * 32 = 2048.
    EXPECT_EQ(first->chroma.size(), std::size_t(64 * 16));

    auto second = pool.take(64, 32);
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);  // the first is still held: never the same buffer twice
    EXPECT_FALSE(pool.take(64, 32)) << "both buffers are in flight";

    // Only the address is kept for the comparison; a second handle would keep the buffer in use.
    const PixelBuffer* returned = first.get();
    first.reset();  // the encoder let go
    const auto again = pool.take(64, 32);
    EXPECT_EQ(again.get(), returned);
    EXPECT_EQ(pool.size(), 2u);
}

TEST(PixelBufferPool, ANewSizeDropsTheFreeBuffersOfTheOldOneOnly) {
    PixelBufferPool pool(3);
    auto held = pool.take(64, 32);
    pool.take(64, 32);  // taken and given back at once
    EXPECT_EQ(pool.size(), 2u);

    auto resized = pool.take(128, 64);
    ASSERT_TRUE(resized);
    EXPECT_EQ(resized->width, 128);
    EXPECT_EQ(pool.size(), 2u) << "the free 64x32 buffer is gone, the held one stays";

    const PixelBuffer* kept = resized.get();
    // Both buffers are free now, one of each size. The next take reuses the 128x64 one and drops
    // the 64x32 one, so size() falls from 2 to 1.
    held.reset();
    resized.reset();
    EXPECT_EQ(pool.take(128, 64).get(), kept);
    EXPECT_EQ(pool.size(), 1u) << "the old size's last buffer goes once it is free";
}

TEST(PixelBufferPool, ACapacityBelowOneStillHoldsOneBuffer) {
    for (int capacity : {0, -3}) {
        PixelBufferPool pool(capacity);
        auto only = pool.take(16, 16);
        EXPECT_TRUE(only) << capacity;
        EXPECT_FALSE(pool.take(16, 16)) << capacity;
    }
}

}  // namespace
}  // namespace quorvel
