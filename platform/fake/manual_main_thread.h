#pragma once

// A MainThread that runs nothing by itself: tasks wait until the test calls
// runPending() (on the thread that then counts as the main thread), and delayed tasks
// until advance() has moved the executor's own clock past their time. post() may be
// called from any thread.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/main_thread.h"

namespace quorvel {

class ManualMainThread final : public MainThread {
public:
    void post(Task task) override;
    void postAfter(std::chrono::milliseconds delay, Task task) override;
    bool isCurrent() const override;

    // Runs every task that is due, including those posted while running; returns how
    // many ran.
    int runPending();
    // Moves the clock on and runs what became due.
    int advance(std::chrono::milliseconds by);
    // Waits (up to `timeout`) until at least one task is due, then runs the due ones.
    int waitAndRun(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Tasks due now (not counting delayed ones).
    std::size_t pendingCount() const;

private:
    struct Delayed {
        std::chrono::milliseconds due;
        Task task;
    };

    mutable std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<Task> due_;
    std::vector<Delayed> delayed_;
    std::chrono::milliseconds now_{0};
    std::thread::id runner_;
    bool running_ = false;
};

}  // namespace quorvel
