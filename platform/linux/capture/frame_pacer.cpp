#include "platform/linux/capture/frame_pacer.h"

namespace quorvel {

FramePacer::Decision FramePacer::decide(Clock::time_point now) {
    if (dirty_ && now >= nextAllowed_) return {Step::grab, {}};
    if (dirty_) return {Step::sleep, nextAllowed_ - now};
    if (active_ && now >= nextAllowed_) {
        active_ = false;
        return {Step::idle, interval_};
    }
    return {Step::sleep, interval_};
}

FramePacer::Clock::duration FramePacer::delivered(Clock::time_point now) {
    dirty_ = false;
    active_ = true;
    failures_ = 0;
    nextAllowed_ = now + interval_;
    return interval_;
}

FramePacer::Clock::duration FramePacer::failed(bool& gone) {
    gone = ++failures_ >= maxFailures;
    return interval_;
}

}  // namespace quorvel
