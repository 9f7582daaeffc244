#include "platform/linux/capture/frame_pacer.h"

#include <algorithm>

namespace quorvel {

FramePacer::Decision FramePacer::decide(Clock::time_point now) {
    if (dirty_ && now >= nextAllowed_) return {Step::grab, {}};
    if (dirty_) return {Step::sleep, nextAllowed_ - now};
    if (active_ && now >= idleAt_) {
        active_ = false;
        return {Step::idle, interval_};
    }
    return {Step::sleep, interval_};
}

FramePacer::Clock::duration FramePacer::delivered(Clock::time_point now) {
    dirty_ = false;
    active_ = true;
    failures_ = 0;
    // The schedule advances a little less than an interval per frame, and the next frame
    // may come a quarter interval early when the previous one came late: news at the
    // content's own rate (a 60 Hz screen under a 60 fps limit) is then grabbed when it comes
    // instead of settling at a fixed wait behind the schedule, frame after frame.
    nextAllowed_ = std::max(nextAllowed_ + interval_ - interval_ / 16, now + interval_ - interval_ / 4);
    idleAt_ = now + interval_;
    return interval_;
}

FramePacer::Clock::duration FramePacer::failed(bool& gone) {
    gone = ++failures_ >= maxFailures;
    return interval_;
}

}  // namespace quorvel
