#pragma once

// MainThread as a plain loop, for headless mode and tests: the thread that calls run()
// becomes the main thread and executes the posted tasks until quit(). Tasks posted with
// post() run in the order of the calls; delayed tasks run once their time has come on the
// steady clock, in order of their due time (ties in the order of the calls). Tasks still
// waiting when run() returns stay queued for a later run(). Thread-safe.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/main_thread.h"

namespace quorvel {

class PlainMainThread final : public MainThread {
public:
    // Until run() is called, the constructing thread counts as the main thread.
    PlainMainThread();

    void post(Task task) override;
    void postAfter(std::chrono::milliseconds delay, Task task) override;
    bool isCurrent() const override;

    // Runs tasks on the calling thread until quit(); returns at once if quit() was
    // called before and not followed by another run().
    void run();
    // Makes run() return after the task it is running, if any. Any thread.
    void quit();
    // Runs the tasks that are due now on the calling thread, then returns. For tests.
    void runPending();

private:
    using Clock = std::chrono::steady_clock;
    // Pops the next runnable task, or waits until `block` says stop; empty when there is none.
    Task next(std::unique_lock<std::mutex>& lock, bool block);

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> ready_;
    std::map<std::pair<Clock::time_point, std::uint64_t>, Task> delayed_;
    std::uint64_t sequence_ = 0;
    bool quit_ = false;
    std::thread::id owner_;
};

}  // namespace quorvel
