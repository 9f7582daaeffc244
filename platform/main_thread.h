#pragma once

// The main thread as an executor: the Qt event loop in the tray application, a plain
// loop in headless mode and in tests. The model, the clipboard and everything else
// that must run on the main thread is handed over through it.

#include <chrono>
#include <functional>

namespace quorvel {

class MainThread {
public:
    using Task = std::function<void()>;

    virtual ~MainThread() = default;

    // Runs `task` later on the main thread, in the order of the calls. May be called
    // from any thread, the main thread included.
    virtual void post(Task task) = 0;
    // Runs `task` on the main thread once `delay` has passed on a monotonic clock.
    virtual void postAfter(std::chrono::milliseconds delay, Task task) = 0;
    // Whether the caller runs on the main thread.
    virtual bool isCurrent() const = 0;
};

}  // namespace quorvel
