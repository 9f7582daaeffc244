// The Qt main-thread executor over a QCoreApplication's event loop.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/linux/qt/qt_main_thread.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

TEST(QtMainThread, RunsTasksFromAnyThreadInOrderOnTheEventLoop) {
    int argc = 1;
    char name[] = "qt_main_thread_test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    QtMainThread main;
    EXPECT_TRUE(main.isCurrent());

    std::vector<int> order;
    bool allOnMain = true;
    std::thread other([&] {
        EXPECT_FALSE(main.isCurrent());
        for (int i = 0; i < 100; ++i)
            main.post([&, i] {
                order.push_back(i);
                allOnMain = allOnMain && main.isCurrent();
            });
        auto posted = std::chrono::steady_clock::now();
        main.postAfter(40ms, [&, posted] {
            EXPECT_GE(std::chrono::steady_clock::now() - posted, 40ms);
            order.push_back(1000);
            QCoreApplication::quit();
        });
    });
    other.join();
    QTimer::singleShot(10s, &app, [] { QCoreApplication::exit(1); });  // bound the test
    EXPECT_EQ(app.exec(), 0);
    ASSERT_EQ(order.size(), 101u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
    EXPECT_EQ(order.back(), 1000);
    EXPECT_TRUE(allOnMain);
}

TEST(QtMainThread, TasksLeftWhenTheExecutorGoesAreDropped) {
    int argc = 1;
    char name[] = "qt_main_thread_test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    bool ran = false;
    {
        QtMainThread main;
        main.post([&] { ran = true; });
    }
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace quorvel
