#include "platform/plain_main_thread.h"

namespace quorvel {

void PlainMainThread::post(Task task) {
    {
        std::lock_guard lock(mutex_);
        ready_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void PlainMainThread::postAfter(std::chrono::milliseconds delay, Task task) {
    {
        std::lock_guard lock(mutex_);
        delayed_.emplace(std::make_pair(Clock::now() + delay, sequence_++), std::move(task));
    }
    wake_.notify_one();
}

bool PlainMainThread::isCurrent() const {
    std::lock_guard lock(mutex_);
    return runner_ == std::this_thread::get_id();
}

void PlainMainThread::run() {
    std::unique_lock lock(mutex_);
    runner_ = std::this_thread::get_id();
    while (!stopped_) {
        auto now = Clock::now();
        while (!delayed_.empty() && delayed_.begin()->first.first <= now) {
            ready_.push_back(std::move(delayed_.begin()->second));
            delayed_.erase(delayed_.begin());
        }
        if (ready_.empty()) {
            if (delayed_.empty()) {
                wake_.wait(lock);
            } else {
                wake_.wait_until(lock, delayed_.begin()->first.first);
            }
            continue;
        }
        Task task = std::move(ready_.front());
        ready_.pop_front();
        lock.unlock();
        if (task) task();
        lock.lock();
    }
    // Destroyed outside the lock: a task's captures may post from their destructors.
    std::deque<Task> dropped = std::move(ready_);
    auto droppedDelayed = std::move(delayed_);
    ready_.clear();
    delayed_.clear();
    runner_ = {};
    lock.unlock();
}

void PlainMainThread::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    wake_.notify_all();
}

}  // namespace quorvel
