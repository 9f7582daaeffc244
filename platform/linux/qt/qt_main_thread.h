#pragma once

// MainThread over the Qt event loop: tasks run as queued calls on a context object that
// lives on the thread that created this executor (the thread of the QCoreApplication).
// Create and destroy it on that thread; tasks still queued when it is destroyed are
// dropped, as are tasks posted after the application has quit.

#include <memory>

#include "platform/main_thread.h"

class QObject;

namespace quorvel {

class QtMainThread final : public MainThread {
public:
    QtMainThread();
    ~QtMainThread() override;
    QtMainThread(const QtMainThread&) = delete;
    QtMainThread& operator=(const QtMainThread&) = delete;

    void post(Task task) override;
    void postAfter(std::chrono::milliseconds delay, Task task) override;
    bool isCurrent() const override;

private:
    std::unique_ptr<QObject> context_;
};

}  // namespace quorvel
