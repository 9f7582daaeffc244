/*
 * Tasks move through two queues: posted ones go straight to due_, while delayed ones sit in
 * delayed_ until advance() carries the clock to their time. runPending() drains due_ on the
 * calling thread, and both advance() and waitAndRun() end in it. One mutex guards the queues, the
 * clock and the running state.
 */
#include "platform/fake/manual_main_thread.h"

#include <algorithm>

namespace quorvel {

void ManualMainThread::post(Task task) {
    std::lock_guard lock(mutex_);
    due_.push_back(std::move(task));
    posted_.notify_all();
}

void ManualMainThread::postAfter(std::chrono::milliseconds delay, Task task) {
    std::lock_guard lock(mutex_);
    delayed_.push_back({now_ + delay, std::move(task)});
}

bool ManualMainThread::isCurrent() const {
    std::lock_guard lock(mutex_);
    return running_ && runner_ == std::this_thread::get_id();
}

int ManualMainThread::runPending() {
    int ran = 0;
    for (;;) {
        Task task;
        {
            std::lock_guard lock(mutex_);
            if (due_.empty()) {
                running_ = false;
                return ran;
            }
            task = std::move(due_.front());
            due_.pop_front();
            running_ = true;
            runner_ = std::this_thread::get_id();
        }
        // The lock is released by now, so the task may itself call post() or isCurrent() without
        // deadlock.
        task();
        ++ran;
    }
}

int ManualMainThread::advance(std::chrono::milliseconds by) {
    {
        std::lock_guard lock(mutex_);
        now_ += by;
        // Due tasks keep the order of their times, then of their posting.
        std::stable_sort(delayed_.begin(), delayed_.end(),
                         [](const Delayed& a, const Delayed& b) { return a.due < b.due; });
        auto split = std::stable_partition(delayed_.begin(), delayed_.end(),
                                           [this](const Delayed& d) { return d.due <= now_; });
        // With the clock at 0 and tasks due at 10 and 30, advance(20) moves the first over and
        // leaves the second.
        for (auto it = delayed_.begin(); it != split; ++it) due_.push_back(std::move(it->task));
        delayed_.erase(delayed_.begin(), split);
    }
    return runPending();
}

int ManualMainThread::waitAndRun(std::chrono::milliseconds timeout) {
    {
        std::unique_lock lock(mutex_);
        // The predicate covers spurious wakeups and tasks posted before the wait began.
        posted_.wait_for(lock, timeout, [this] { return !due_.empty(); });
    }
    return runPending();
}

std::size_t ManualMainThread::pendingCount() const {
    std::lock_guard lock(mutex_);
    return due_.size();
}

}  // namespace quorvel
