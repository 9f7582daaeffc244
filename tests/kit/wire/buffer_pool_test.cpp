#include "kit/wire/buffer_pool.h"

#include <gtest/gtest.h>

#include "kit/wire/frame_header.h"
#include "kit/wire/frame_reader.h"

namespace quorvel {
namespace {

TEST(BufferPool, KeepsOnlyBuffersOfItsSizesUpToItsCountAndHandsThemOutAgain) {
    BufferPool pool(2, 100, 1000);
    pool.give(Data(99));    // too small to keep
    pool.give(Data(1001));  // too large to keep
    EXPECT_EQ(pool.kept(), 0u);

    Data a(500, 1), b(800, 2), c(600, 3);
    const auto* aBytes = a.data();
    const auto* bBytes = b.data();
    pool.give(std::move(a));
    pool.give(std::move(b));
    pool.give(std::move(c));  // beyond the count: freed
    EXPECT_EQ(pool.kept(), 2u);

    // A request is served by a kept buffer with room enough, emptied; else by a new one.
    Data large = pool.take(700);
    EXPECT_EQ(large.data(), bBytes);
    EXPECT_TRUE(large.empty());
    Data huge = pool.take(900);
    EXPECT_GE(huge.capacity(), 900u);
    EXPECT_NE(huge.data(), aBytes);
    Data small = pool.take(200);
    EXPECT_EQ(small.data(), aBytes);
    EXPECT_EQ(pool.kept(), 0u);

    pool.give(std::move(small));
    pool.clear();
    EXPECT_EQ(pool.kept(), 0u);
}

// A file chunk's buffer handed back is the one the next chunk is read into, through
// prepare()/commit() as the connection reads, and the bytes are the new chunk's.
TEST(BufferPool, TheFrameReaderReadsTheNextLargePayloadIntoAReturnedBuffer) {
    BufferPool& pool = BufferPool::payloads();
    pool.clear();
    const std::size_t size = 256 * 1024;
    FrameReader reader;
    std::vector<FrameReader::Message> out;
    const auto readFrame = [&](std::uint8_t fill) {
        const auto header = FrameHeader{5, std::uint32_t(size)}.encoded();
        (void)reader.feed(header, out);
        for (std::size_t filled = 0; filled < size;) {
            const auto target = reader.prepare();
            const std::size_t n = std::min(target.size(), size - filled);
            std::fill_n(target.data(), n, fill);
            filled += n;
            (void)reader.commit(n, out);
        }
    };
    readFrame(1);
    ASSERT_EQ(out.size(), 1u);
    const auto* first = out[0].payload.data();
    pool.give(std::move(out[0].payload));
    out.clear();

    readFrame(2);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].payload.data(), first);
    EXPECT_EQ(out[0].payload, Data(size, 2));
    // Small payloads never touch the pool.
    pool.give(std::move(out[0].payload));
    out.clear();
    (void)reader.feed(Data{0, 0, 0, 5, 0, 0, 0, 3, 7, 7, 7}, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].payload, (Data{7, 7, 7}));
    EXPECT_EQ(pool.kept(), 1u);
    pool.clear();
}

}  // namespace
}  // namespace quorvel
