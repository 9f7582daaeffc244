#include "platform/fake/manual_main_thread.h"

namespace quorvel {

void ManualMainThread::post(Task task) {
    std::lock_guard lock(mutex_);
    ready_.push_back(std::move(task));
}

void ManualMainThread::postAfter(Duration delay, Task task) {
    std::lock_guard lock(mutex_);
    if (delay < Duration::zero()) delay = Duration::zero();
    delayed_.emplace(std::make_pair(now_ + delay, sequence_++), std::move(task));
}

bool ManualMainThread::runOne() {
    Task task;
    {
        std::lock_guard lock(mutex_);
        if (ready_.empty()) {
            if (delayed_.empty() || delayed_.begin()->first.first > now_) return false;
            task = std::move(delayed_.begin()->second);
            delayed_.erase(delayed_.begin());
        } else {
            task = std::move(ready_.front());
            ready_.pop_front();
        }
    }
    if (task) task();
    return true;
}

std::size_t ManualMainThread::runPending() {
    std::size_t count = 0;
    while (runOne()) ++count;
    return count;
}

void ManualMainThread::advance(Duration by) {
    Duration end;
    {
        std::lock_guard lock(mutex_);
        end = now_ + by;
    }
    runPending();
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (delayed_.empty() || delayed_.begin()->first.first > end) {
                now_ = end;
                break;
            }
            now_ = delayed_.begin()->first.first;
        }
        runPending();
    }
    runPending();
}

ManualMainThread::Duration ManualMainThread::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

std::vector<ManualMainThread::Duration> ManualMainThread::pendingDelays() const {
    std::lock_guard lock(mutex_);
    std::vector<Duration> delays;
    for (const auto& [key, task] : delayed_) delays.push_back(key.first - now_);
    return delays;
}

}  // namespace quorvel
