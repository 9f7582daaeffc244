#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/screen_capture.h"

namespace quorvel {

// The thread of one capture stream, for the X11 and the Wayland capture: it runs `body`
// while running(), sleeps in waitFor() until the source's descriptor is readable, a wake()
// comes or the timeout passes, and carries configurations handed over from other threads.
//
// stop() may come from any thread, also from the capture thread itself (from the stream's
// stop notice, which may end the stream): then the thread is detached instead of joined,
// and `body` must return without touching its stream again.
class CaptureThread {
public:
    CaptureThread() = default;
    CaptureThread(const CaptureThread&) = delete;
    CaptureThread& operator=(const CaptureThread&) = delete;
    ~CaptureThread() { stop(); }

    bool started() const { return thread_.joinable(); }
    // Starts `body` on a thread of its own, unless one runs.
    void start(std::function<void()> body);
    // The body's loop condition: true from start() until stop() or finish().
    bool running() const { return running_; }
    // The body's own end.
    void finish() { running_ = false; }
    void wake();
    // On the capture thread: waits until `fd` is readable, wake() was called or `timeout`
    // passed.
    void waitFor(int fd, std::chrono::nanoseconds timeout);
    // Ends the thread: joins it, or detaches it when called from it. True when it was
    // joined, so what the thread used may go now.
    bool stop();

    // A configuration handed over from any thread (the capture thread is woken for it);
    // the newest one waits until the capture thread takes it.
    void hand(const CaptureConfiguration& configuration);
    bool hasHanded() const { return hasPending_; }
    std::optional<CaptureConfiguration> take();

private:
    std::mutex pendingLock_;
    std::optional<CaptureConfiguration> pending_;
    std::atomic<bool> hasPending_{false};

    std::atomic<bool> running_{false};
    int wake_ = -1;
    std::mutex startLock_;  // held while start() assigns thread_
    std::thread thread_;
};

}  // namespace quorvel
