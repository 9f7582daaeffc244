#include "kit/dispatch/serial_queue.h"

#include <algorithm>
#include <asio/post.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace quorvel {

namespace {

// The pool, and the detached tasks posted to it that have not finished yet. The pool is
// declared last, so it is stopped and joined before the count goes.
struct SharedPool {
    std::mutex lock;
    std::condition_variable idle;
    int detachedTasks = 0;  // guarded by `lock`
    asio::thread_pool pool{std::max(4u, std::thread::hardware_concurrency())};

    // Runs at the end of the process, before the pool stops and joins its threads.
    ~SharedPool() {
        std::unique_lock hold(lock);
        idle.wait_for(hold, std::chrono::seconds(5), [this] { return detachedTasks == 0; });
    }
};

SharedPool& sharedPool() {
    static SharedPool shared;
    return shared;
}

}  // namespace

asio::thread_pool& sharedDispatchPool() {
    return sharedPool().pool;
}

void postDetachedTask(std::function<void()> task) {
    SharedPool& shared = sharedPool();
    {
        std::lock_guard hold(shared.lock);
        ++shared.detachedTasks;
    }
    asio::post(shared.pool, [&shared, task = std::move(task)] {
        task();
        std::lock_guard hold(shared.lock);
        if (--shared.detachedTasks == 0) shared.idle.notify_all();
    });
}

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), strand_(asio::make_strand(sharedDispatchPool().get_executor())) {}

void SerialQueue::async(std::function<void()> fn) {
    asio::post(strand_, std::move(fn));
}

void SerialQueue::asyncAfter(Duration delay, std::function<void()> fn) {
    auto timer = std::make_shared<asio::steady_timer>(strand_, delay);
    timer->async_wait([timer, fn = std::move(fn)](const std::error_code& error) {
        if (!error) fn();
    });
}

}  // namespace quorvel
