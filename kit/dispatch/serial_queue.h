#pragma once

#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <type_traits>

namespace quorvel {

// The one thread pool every queue and task runs on. It has at least four threads,
// so a queue that blocks briefly (a typing pause, an encode, a blocking read)
// does not stall the others.
asio::thread_pool& sharedDispatchPool();

// Posts a task of TaskPool's to the shared pool. At the end of the process the pool
// lets such tasks finish (up to a few seconds) before it stops: one may be waiting in
// sync() for a queue's work, which a stopped pool would never run.
void postDetachedTask(std::function<void()> task);

// A serial queue: an asio strand over the shared pool. Work submitted to one
// queue runs one piece at a time, in submission order, on some pool thread.
// asio objects (sockets, timers) constructed with `executor()` complete on it.
class SerialQueue {
public:
    using Executor = asio::strand<asio::thread_pool::executor_type>;
    using Duration = std::chrono::steady_clock::duration;

    // `label` ("quorvel.server", "quorvel.input", ...) is for logs and debug checks.
    explicit SerialQueue(std::string label);

    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }
    Executor executor() const { return strand_; }

    // Runs `fn` later on this queue. Callable from any thread, this queue included.
    void async(std::function<void()> fn);

    // Runs `fn` once on this queue after `delay` has passed.
    void asyncAfter(Duration delay, std::function<void()> fn);

    // Runs `fn` on this queue and waits for its result (or rethrows its exception).
    // Never call it from this queue itself: that would wait forever.
    template <class F>
    auto sync(F&& fn) -> std::invoke_result_t<F&>;

    // True only while the calling code runs on this queue.
    bool isCurrent() const { return strand_.running_in_this_thread(); }

private:
    std::string label_;
    Executor strand_;
};

template <class F>
auto SerialQueue::sync(F&& fn) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    std::packaged_task<R()> task(std::ref(fn));
    auto result = task.get_future();
    asio::post(strand_, [&task] { task(); });
    return result.get();
}

}  // namespace quorvel
