#include "platform/plain_main_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

TEST(PlainMainThread, RunsPostedTasksInOrderOnTheThreadThatRuns) {
    PlainMainThread main;
    std::vector<int> order;
    std::thread::id ranOn;
    bool current = false;
    main.post([&] { order.push_back(1); });
    main.post([&] {
        order.push_back(2);
        ranOn = std::this_thread::get_id();
        current = main.isCurrent();
    });
    main.post([&] { main.quit(); });
    main.post([&] { order.push_back(3); });  // after quit: stays queued

    std::thread loop([&] { main.run(); });
    // The id is read before join, because a joined std::thread reports the id of no thread and the
    // comparison with ranOn would fail.
    std::thread::id loopId = loop.get_id();
    loop.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(ranOn, loopId);
    EXPECT_TRUE(current);
    EXPECT_FALSE(main.isCurrent());  // this thread no longer is the main thread

    main.runPending();  // the task left behind runs on a later turn
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(PlainMainThread, DelayedTasksRunByDueTimeAndNotBefore) {
    PlainMainThread main;
    std::vector<int> order;
    auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration firstAt{};
    main.postAfter(60ms, [&] { order.push_back(2); });
    main.postAfter(30ms, [&] {
        order.push_back(1);
        firstAt = std::chrono::steady_clock::now() - start;
    });
    // Same delay, asked for later: it runs after the earlier call's task. It ends the
    // loop itself, since a quit from the task before it could return before this one,
    // due a few microseconds later, is due.
    main.postAfter(60ms, [&] {
        order.push_back(3);
        main.quit();
    });
    main.post([&] { order.push_back(0); });
    main.run();
    EXPECT_GE(firstAt, 30ms);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(PlainMainThread, PostsFromManyThreadsAllRunAndQuitBeforeRunReturnsAtOnce) {
    PlainMainThread main;
    std::atomic<int> ran{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t)
        posters.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) main.post([&] { ++ran; });
        });
    // With the posters joined, all 4 * 1000 tasks are queued before the quit task, so the first
    // run must count exactly 4000.
    for (auto& poster : posters) poster.join();
    main.post([&] { main.quit(); });
    main.run();
    EXPECT_EQ(ran, 4000);

    main.quit();
    main.post([&] { ++ran; });
    main.run();  // returns at once: quit() came first
    EXPECT_EQ(ran, 4000);
    // The increment skipped by the previous run is still ahead of this quit, which gives 4001.
    main.post([&] { main.quit(); });
    main.run();  // a new run takes the waiting task
    EXPECT_EQ(ran, 4001);
}

TEST(PlainMainThread, AnEmptyTaskIsIgnored) {
    PlainMainThread main;
    main.post({});
    main.postAfter(1ms, {});
    int ran = 0;
    main.post([&] {
        ++ran;
        main.quit();
    });
    main.run();
    EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace quorvel
