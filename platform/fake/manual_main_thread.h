#pragma once

// A MainThread for tests whose clock moves only when told. Tasks run only inside
// runPending() and advance(), on the calling thread; post() may come from any thread.
// The thread that made the object counts as the main thread.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/main_thread.h"

namespace quorvel {

class ManualMainThread final : public MainThread {
public:
    using Duration = std::chrono::milliseconds;

    void post(Task task) override;
    void postAfter(Duration delay, Task task) override;
    bool isCurrent() const override { return std::this_thread::get_id() == owner_; }

    // Runs every task that is due now, also those posted meanwhile; how many ran.
    std::size_t runPending();
    // Moves the clock forward by `by`, running each delayed task at its due time (in
    // due order) and everything posted meanwhile.
    void advance(Duration by);
    // Time since the start, on the manual clock.
    Duration now() const;
    // The delays (from now) of the delayed tasks still waiting, soonest first.
    std::vector<Duration> pendingDelays() const;

private:
    bool runOne();

    std::thread::id owner_ = std::this_thread::get_id();
    mutable std::mutex mutex_;
    Duration now_{0};
    std::deque<Task> ready_;
    std::map<std::pair<Duration, std::uint64_t>, Task> delayed_;
    std::uint64_t sequence_ = 0;
};

}  // namespace quorvel
