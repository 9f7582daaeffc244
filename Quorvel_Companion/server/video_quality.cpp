/*
 * Judges each delta by the queue it meets: the first to find it full opens a drop and may lower
 * the scale, and later ones are discarded until a keyframe passes. Deltas that go out may raise
 * the scale again.
 */
#include "Quorvel_Companion/server/video_quality.h"

#include <algorithm>

namespace quorvel {

VideoQuality::Decision VideoQuality::video(bool isKeyframe, int queuedSends) {
    if (isKeyframe) {
        awaitingKeyframe_ = false;
        return {true, false, std::nullopt};
    }
    const bool room = queuedSends < videoSendLimit;
    if (awaitingKeyframe_) {
        // Asked for once: every request makes the encoder send the picture whole again.
        const bool ask = room && !keyframeAsked_;
        if (ask) keyframeAsked_ = true;
        return {false, ask, std::nullopt};
    }
    if (room) return {true, false, stepUp()};
    awaitingKeyframe_ = true;
    keyframeAsked_ = false;
    return {false, false, stepDown(), true};
}

bool VideoQuality::roomAgain() {
    if (!awaitingKeyframe_ || keyframeAsked_) return false;
    keyframeAsked_ = true;
    return true;
}

std::optional<double> VideoQuality::stepDown() {
    const double now = uptime_->now();
    // Noted even when the scale stays put, so each new drop restarts the calm period stepUp()
    // waits for.
    lastCongestion_ = now;
    if (now - lastQualityStep_ > stepDownInterval && bitrateScale_ > lowestScale) {
        lastQualityStep_ = now;
        // From 1.0 the steps give 0.7, 0.49 and 0.343; the next, 0.2401, is held at 0.25.
        bitrateScale_ = std::max(bitrateScale_ * stepDownFactor, lowestScale);
        return bitrateScale_;
    }
    return std::nullopt;
}

std::optional<double> VideoQuality::stepUp() {
    if (!(bitrateScale_ < highestScale)) return std::nullopt;
    const double now = uptime_->now();
    if (now - lastCongestion_ > calmPeriod && now - lastQualityStep_ > stepUpInterval) {
        lastQualityStep_ = now;
        // From 0.7 the steps give 0.84, then 1.008 held at 1.0.
        bitrateScale_ = std::min(bitrateScale_ * stepUpFactor, highestScale);
        return bitrateScale_;
    }
    return std::nullopt;
}

}  // namespace quorvel
