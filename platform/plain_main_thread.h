#pragma once

// A MainThread without a toolkit: the thread that calls run() becomes the main
// thread and performs posted tasks until stop(). Headless mode runs on it.

#include <chrono>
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
    void post(Task task) override;
    void postAfter(std::chrono::milliseconds delay, Task task) override;
    bool isCurrent() const override;

    // Performs tasks on the calling thread until stop() is called (from any thread, a
    // task or a signal-watching thread). Tasks still pending then are dropped.
    void run();
    // Makes run() return after the task under way.
    void stop();

private:
    using Clock = std::chrono::steady_clock;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> ready_;
    // Delayed tasks by due time; the sequence number keeps equal times in call order.
    std::map<std::pair<Clock::time_point, std::uint64_t>, Task> delayed_;
    std::uint64_t sequence_ = 0;
    bool stopped_ = false;
    std::thread::id runner_;
};

}  // namespace quorvel
