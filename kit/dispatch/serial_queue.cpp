#include "kit/dispatch/serial_queue.h"

#include <algorithm>
#include <memory>
#include <thread>

namespace quorvel {

asio::thread_pool& sharedDispatchPool() {
    // Never destroyed: the pool lives as long as the process. Destroying it at exit stops
    // it first, and a task that waits in sync() for another queue's work then waits for
    // ever, so the exit hangs in the join. The threads end with the process.
    static asio::thread_pool* const pool =
        new asio::thread_pool(std::max(4u, std::thread::hardware_concurrency()));
    return *pool;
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
