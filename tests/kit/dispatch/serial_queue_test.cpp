/*
 * Checks that SerialQueue keeps order, hands back results and knows when it is current, and that
 * TaskPool runs tasks side by side. Work goes in through async, asyncAfter or TaskPool::run, and
 * the test thread learns of its end through a sync or a promise. Those waits come before the
 * checks, because the closures write to locals they capture by reference. The last test needs a
 * child process, since it ends with std::exit.
 */
#include "kit/dispatch/serial_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kit/dispatch/task_pool.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

TEST(SerialQueue, RunsWorkInSubmissionOrderOneAtATime) {
    SerialQueue queue("quorvel.test");
    std::vector<int> seen;
    std::atomic<int> running{0};
    bool overlapped = false;
    for (int i = 0; i < 1000; ++i) {
        queue.async([&, i] {
            // An item that starts before the previous one reached fetch_sub finds 1 here instead
            // of 0 and sets the flag.
            if (running.fetch_add(1) != 0) overlapped = true;
            seen.push_back(i);
            running.fetch_sub(1);
        });
    }
    // Queued behind the 1000 items, this empty sync returns after the last of them, so seen and
    // overlapped can be read below without a lock.
    queue.sync([] {});
    ASSERT_EQ(seen.size(), 1000u);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(seen[i], i);
    EXPECT_FALSE(overlapped);
}

TEST(SerialQueue, SyncReturnsTheValueAndRethrows) {
    SerialQueue queue("quorvel.test");
    EXPECT_EQ(queue.sync([] { return 42; }), 42);
    EXPECT_THROW(queue.sync([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
}

TEST(SerialQueue, IsCurrentOnlyInsideItsOwnQueue) {
    SerialQueue queue("quorvel.test");
    SerialQueue other("quorvel.other");
    EXPECT_FALSE(queue.isCurrent());
    EXPECT_TRUE(queue.sync([&] { return queue.isCurrent(); }));
    EXPECT_FALSE(other.sync([&] { return queue.isCurrent(); }));
    std::promise<bool> fromTask;
    // A pool task runs outside the queue, so the answer must be false there too.
    TaskPool::run([&] { fromTask.set_value(queue.isCurrent()); });
    EXPECT_FALSE(fromTask.get_future().get());
}

TEST(SerialQueue, AsyncAfterFiresOnceAfterItsDelayOnTheQueue) {
    SerialQueue queue("quorvel.test");
    std::atomic<int> fired{0};
    std::promise<bool> onQueue;
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration elapsed{};
    queue.asyncAfter(50ms, [&] {
        // Written before set_value, so the get() below makes this plain variable readable on the
        // test thread.
        elapsed = std::chrono::steady_clock::now() - start;
        fired.fetch_add(1);
        onQueue.set_value(queue.isCurrent());
    });
    EXPECT_TRUE(onQueue.get_future().get());
    // Leaves time for two more 50 ms periods, in which a repeating timer would raise the count
    // above 1.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(fired.load(), 1);
    EXPECT_GE(elapsed, 50ms);
}

TEST(TaskPool, RunsTasksConcurrently) {
    // Two tasks that each wait for the other can only finish if the pool runs them at once.
    std::promise<void> a, b;
    auto fa = a.get_future().share();
    auto fb = b.get_future().share();
    std::promise<void> doneA, doneB;
    TaskPool::run([&] {
        a.set_value();
        fb.wait();
        doneA.set_value();
    });
    TaskPool::run([&] {
        b.set_value();
        fa.wait();
        doneB.set_value();
    });
    // If the pool ran one task at a time, the first would stay in fb.wait(), and the 5 s limit
    // reports that as a failure.
    EXPECT_EQ(doneA.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_EQ(doneB.get_future().wait_for(5s), std::future_status::ready);
}

// A capture start waits in sync() for its streamer's queue; the program may end
// meanwhile (SIGTERM). Stopping the pool under that task left its wait unanswered and
// the exit hung in the pool's join.
TEST(TaskPoolDeathTest, TheProcessEndsWhileATaskStillWaitsForAQueue) {
    // This style starts the test binary afresh for the child, so the child does not inherit a pool
    // whose threads a plain fork would have dropped.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto queue = std::make_shared<SerialQueue>("quorvel.test");
            std::promise<void> started;
            TaskPool::run([&started, queue] {
                started.set_value();
                // Gives the other thread time to reach std::exit, so that the sync falls into the
                // shutdown.
                std::this_thread::sleep_for(50ms);
                queue->sync([] {});
            });
            started.get_future().wait();
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorvel
