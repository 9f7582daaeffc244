#pragma once

#include <chrono>

namespace quorvel {

// When a capture loop grabs a frame. A frame goes out only when something changed, on
// average at most one per 15/16 of the minimum interval and never two closer than 3/4 of
// it (so news at the content's rate, a little early or late, is grabbed when it comes
// instead of waiting behind the previous frame's schedule); one interval after the last
// frame of a burst of changes the screen is reported idle once. Pure state, used by the
// capture thread.
class FramePacer {
public:
    using Clock = std::chrono::steady_clock;
    enum class Step { grab, idle, sleep };
    struct Decision {
        Step step = Step::sleep;
        Clock::duration sleep{};  // how long to wait for news before deciding again
    };

    // Grabs that fail this many times in a row mean the display is gone.
    static constexpr int maxFailures = 30;
    // How long a frame waits for a free buffer before trying again.
    static constexpr Clock::duration busyRetry = std::chrono::milliseconds(2);

    explicit FramePacer(Clock::duration interval) : interval_(interval) {}

    // The picture changed (or must be sent anew): the next decision grabs when allowed.
    void changed() { dirty_ = true; }

    Decision decide(Clock::time_point now);

    // The outcome of a grab that decide() asked for; each gives how long to sleep.
    Clock::duration delivered(Clock::time_point now);
    Clock::duration busy() const { return busyRetry; }
    // Sets `gone` once maxFailures grabs in a row have failed.
    Clock::duration failed(bool& gone);

private:
    Clock::duration interval_;
    Clock::time_point nextAllowed_{};  // the schedule: one interval further per frame
    Clock::time_point idleAt_{};       // one interval after the last frame
    bool dirty_ = true;                // the first frame always goes out
    bool active_ = false;
    int failures_ = 0;
};

}  // namespace quorvel
