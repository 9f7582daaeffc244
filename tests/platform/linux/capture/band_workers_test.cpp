#include "platform/linux/capture/band_workers.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace quorvel {
namespace {

TEST(BandWorkers, EachBandRunsExactlyOnceWhateverTheBandCountOfTheLastPicture) {
    // Pictures alternate between many and few bands, so helpers left out of one picture
    // wake while the next is already running: none may run a band twice or miss one.
    BandWorkers workers(4);
    ASSERT_EQ(workers.threads(), 4);
    std::vector<std::atomic<int>> runs(4);
    for (int picture = 0; picture < 3000; ++picture) {
        const int bands = 1 + (picture * 7 + picture / 5) % 6;  // 1..6, more than the threads too
        for (auto& r : runs) r = 0;
        std::atomic<int> total{0};
        workers.run(bands, [&](int band) {
            runs[std::size_t(band)].fetch_add(1);
            total.fetch_add(1);
        });
        const int expected = std::min(bands, 4);
        ASSERT_EQ(total.load(), expected) << "picture " << picture;
        for (int b = 0; b < 4; ++b) ASSERT_EQ(runs[std::size_t(b)].load(), b < expected ? 1 : 0);
    }
}

TEST(BandWorkers, TheBandsRunAtOnceOnSeparateThreads) {
    // Every band waits until all have started: this only finishes when they run at once.
    BandWorkers workers(3);
    std::atomic<int> started{0};
    std::vector<std::thread::id> ids(3);
    workers.run(3, [&](int band) {
        ids[std::size_t(band)] = std::this_thread::get_id();
        started.fetch_add(1);
        while (started.load() < 3) std::this_thread::yield();
    });
    EXPECT_EQ(ids[0], std::this_thread::get_id()) << "band 0 runs on the caller";
    EXPECT_NE(ids[1], ids[0]);
    EXPECT_NE(ids[2], ids[0]);
    EXPECT_NE(ids[1], ids[2]);
}

TEST(BandWorkers, NeverMoreThreadsThanTheCoresTheProcessMayUse) {
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    const int allowed = CPU_COUNT(&saved);
    EXPECT_EQ(BandWorkers::coresAllowed(64), allowed);
    EXPECT_EQ(BandWorkers::coresAllowed(1), 1);
    // Pinned to one core, no helper is worth starting.
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &saved)) {
            CPU_SET(c, &one);
            break;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const int pinned = BandWorkers::coresAllowed(4);
    sched_setaffinity(0, sizeof saved, &saved);
    EXPECT_EQ(pinned, 1);
}

}  // namespace
}  // namespace quorvel
