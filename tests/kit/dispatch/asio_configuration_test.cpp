// asio's header comes first here, before any standard header, as it does in
// kit/dispatch/serial_queue.h: keep this order, it is what the test is about.
// clang-format off
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>
// clang-format on

#include <cstdint>

namespace quorvel {
namespace {

// Every file must make the same choice of allocation functions for asio's handler
// memory, whatever it includes first: a file that chose operator new while another
// chose aligned_alloc left the program freeing memory with the wrong function (ASan's
// alloc-dealloc mismatch inside the thread pool).
TEST(AsioConfigurationTest, HandlerMemoryIsAllocatedAlikeWhateverIsIncludedFirst) {
#if defined(ASIO_HAS_STD_ALIGNED_ALLOC)
    constexpr bool alignedAlloc = true;
#else
    constexpr bool alignedAlloc = false;
#endif
    EXPECT_TRUE(alignedAlloc) << "this file would allocate asio's handler memory with operator new";

    // And the pair in use frees what it allocated (ASan checks the match).
    void* memory = asio::aligned_new(64, 200);
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(memory) % 64, 0u);
    asio::aligned_delete(memory);
}

}  // namespace
}  // namespace quorvel
