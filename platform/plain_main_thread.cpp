/*
 * Executes queued tasks on whichever thread is inside run() or runPending(). Both fetch work
 * through next(), which holds the mutex while it moves due tasks to the ready queue. The mutex is
 * released during a task, so that task can post more work or call quit().
 */
#include "platform/plain_main_thread.h"

namespace quorvel {

PlainMainThread::PlainMainThread() : owner_(std::this_thread::get_id()) {}

void PlainMainThread::post(Task task) {
    // An empty task is how next() reports nothing to run, so a queued one would end the loop
    // early.
    if (!task) return;
    {
        std::lock_guard lock(mutex_);
        ready_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void PlainMainThread::postAfter(std::chrono::milliseconds delay, Task task) {
    if (!task) return;
    {
        std::lock_guard lock(mutex_);
        // The sequence number keeps keys distinct; emplace would drop a second task with an equal
        // key.
        delayed_.emplace(std::make_pair(Clock::now() + delay, sequence_++), std::move(task));
    }
    wake_.notify_one();
}

bool PlainMainThread::isCurrent() const {
    std::lock_guard lock(mutex_);
    return std::this_thread::get_id() == owner_;
}

PlainMainThread::Task PlainMainThread::next(std::unique_lock<std::mutex>& lock, bool block) {
    for (;;) {
        // Delayed tasks that are due join the ready queue behind what is already there.
        auto now = Clock::now();
        while (!delayed_.empty() && delayed_.begin()->first.first <= now) {
            ready_.push_back(std::move(delayed_.begin()->second));
            delayed_.erase(delayed_.begin());
        }
        // Tested before the ready queue, so quit() leaves waiting tasks queued.
        if (block && quit_) return {};
        if (!ready_.empty()) {
            Task task = std::move(ready_.front());
            ready_.pop_front();
            return task;
        }
        if (!block) return {};
        if (delayed_.empty())
            wake_.wait(lock);
        else
            wake_.wait_until(lock, delayed_.begin()->first.first);
    }
}

void PlainMainThread::run() {
    std::unique_lock lock(mutex_);
    owner_ = std::this_thread::get_id();
    for (;;) {
        Task task = next(lock, true);
        if (!task) break;
        lock.unlock();
        task();
        lock.lock();
    }
    // Cleared on the way out, not on entry, so a quit() made before run() still counts.
    quit_ = false;
}

void PlainMainThread::quit() {
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    wake_.notify_all();
}

void PlainMainThread::runPending() {
    std::unique_lock lock(mutex_);
    for (;;) {
        Task task = next(lock, false);
        if (!task) break;
        lock.unlock();
        task();
        lock.lock();
    }
}

}  // namespace quorvel
