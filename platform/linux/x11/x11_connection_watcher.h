#pragma once

#include <functional>
#include <thread>

struct _XDisplay;

namespace quorvel {

// A thread of its own that reads the events of one X connection until it is stopped. Its
// body calls wait() before each batch of events; wait() returns false once stop() was
// called or the connection broke, and the body then returns. The owner calls stop()
// before it frees what the body uses (the destructor stops too, as a last resort).
class X11ConnectionWatcher {
public:
    X11ConnectionWatcher() = default;
    ~X11ConnectionWatcher();
    X11ConnectionWatcher(const X11ConnectionWatcher&) = delete;
    X11ConnectionWatcher& operator=(const X11ConnectionWatcher&) = delete;

    // Runs `body` on the watcher's thread; nothing runs when the stop pipe cannot be made.
    void start(std::function<void()> body);
    // Wakes a waiting body, asks it to return and joins its thread; safe to call again.
    void stop();
    // Waits until `display` has something to read, for at most `timeoutMs` (-1: no limit);
    // true also on a time-out or an interrupted wait, false when the body should return.
    bool wait(_XDisplay* display, int timeoutMs);

private:
    std::thread thread_;
    int stopPipe_[2] = {-1, -1};
};

}  // namespace quorvel
