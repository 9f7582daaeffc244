#include "platform/linux/x264/screen_rate_control.h"

#include <algorithm>
#include <cmath>

namespace quorvel {
namespace {

// Keyframes of screen content halve in size about every 16 quantiser steps (measured on
// pages of small text: 1080p, 995 KB at 20, 686 KB at 30, 450 KB at 38).
constexpr double qpHalving = 16;
// Until the first keyframe has been measured: a full page of small text, 2.65 bits per
// pixel at quantiser 30. An overestimate for anything else, so the first keyframe fits.
constexpr double denseBitsPerPixelAtQp30 = 2.65;
// A refinement frame from quantiser `from` down to `to` costs about this fraction of a
// keyframe at `to` per step (measured: 30 to 17 costs 0.36 of the keyframe at 17).
constexpr double refineFractionPerStep = 0.03;
// Changing frames halve in size about every 6 quantiser steps (H.264's quantiser step
// size doubles every 6); the quantiser moves half way to the one that would have hit the
// target.
constexpr double changeQpHalving = 6;
constexpr double changeQpDamping = 0.5;

}  // namespace

ScreenRateControl::ScreenRateControl(Settings settings, std::int64_t pixels, std::int64_t bitsPerSecond)
    : settings_(settings),
      rate_(double(std::max<std::int64_t>(1, bitsPerSecond))),
      level_(rate_ * settings.burstSeconds),
      keyframeComplexity_(double(std::max<std::int64_t>(1, pixels)) * denseBitsPerPixelAtQp30 *
                          std::exp2(30 / qpHalving)),
      changeQp_(double(settings.changeQp)) {}

void ScreenRateControl::setBitRate(std::int64_t bitsPerSecond) {
    rate_ = double(std::max<std::int64_t>(1, bitsPerSecond));
    // Before the first frame the bucket is full at whatever rate is set.
    level_ = clockStarted_ ? std::min(level_, capacityBits()) : capacityBits();
}

void ScreenRateControl::refill(std::int64_t micros) {
    level_ = levelAt(micros);
    if (!clockStarted_ || micros > lastMicros_) lastMicros_ = micros;
    clockStarted_ = true;
}

double ScreenRateControl::levelAt(std::int64_t micros) const {
    if (!clockStarted_ || micros <= lastMicros_) return level_;
    return std::min(capacityBits(), level_ + rate_ * double(micros - lastMicros_) / 1e6);
}

double ScreenRateControl::keyframeBits(int qp) const {
    return keyframeComplexity_ * std::exp2(-double(qp) / qpHalving);
}

double ScreenRateControl::refinementBits(int fromQp, int toQp) const {
    if (toQp >= fromQp) return 0;
    // After a keyframe the whole picture is coarse; after changes only what changed,
    // which cost `changedBits_` at its own quantiser.
    const double base =
        coarseEverywhere_ ? keyframeBits(toQp) : std::min(keyframeBits(toQp), 4 * changedBits_);
    const double fraction = std::min(1.0, refineFractionPerStep * double(fromQp - toQp));
    return base * fraction * refineScale_;
}

int ScreenRateControl::keyframeQpFor(double bits) const {
    const double qp = qpHalving * std::log2(keyframeComplexity_ / std::max(1.0, bits));
    return std::clamp(int(std::ceil(qp)), settings_.keyframeMinQp, maxQp);
}

ScreenRateControl::Plan ScreenRateControl::changePlan() {
    if (level_ <= 0) {
        pending_ = true;
        return {};
    }
    const double share = rate_ / settings_.frameRate;
    changeTarget_ = share * std::min(2.0, level_ / (0.5 * capacityBits()));
    return {Kind::change, std::clamp(int(std::lround(changeQp_)), settings_.changeQp, maxQp)};
}

ScreenRateControl::Plan ScreenRateControl::planChange(std::int64_t micros, bool forceKeyframe) {
    refill(micros);
    lastFrameMicros_ = micros;
    lastChangeMicros_ = micros;
    if (forceKeyframe || keyframeDue_ || framesSinceKeyframe_ >= settings_.maxKeyFrameInterval) {
        const double allowed =
            std::clamp(level_, 0.25 * capacityBits(), settings_.keyframeShare * capacityBits());
        return {Kind::keyframe, keyframeQpFor(allowed)};
    }
    return changePlan();
}

int ScreenRateControl::refinementFloor(std::int64_t micros) const {
    const std::int64_t fineFrom = lastChangeMicros_ + std::int64_t(settings_.fineRefineAfterSeconds * 1e6);
    return micros >= fineFrom ? settings_.goalQp : std::max(settings_.goalQp, settings_.changeQp);
}

ScreenRateControl::Plan ScreenRateControl::planRefinement(std::int64_t micros) {
    refill(micros);
    lastFrameMicros_ = micros;
    if (framesSinceKeyframe_ >= settings_.maxKeyFrameInterval) return planChange(micros, true);
    if (pending_) return changePlan();
    const int floor = refinementFloor(micros);
    if (pictureQp_ == 0 || pictureQp_ <= floor) return {};
    const double available = std::max(0.0, level_);
    for (int qp = floor; qp < pictureQp_; ++qp) {
        const double cost = refinementBits(pictureQp_, qp);
        if (cost <= available) {
            lastPrediction_ = cost;
            return {Kind::refinement, qp};
        }
    }
    return {};
}

void ScreenRateControl::encoded(const Plan& plan, std::int64_t bits) {
    if (plan.kind == Kind::skip) return;
    level_ -= double(std::max<std::int64_t>(0, bits));
    ++framesSinceKeyframe_;
    switch (plan.kind) {
        case Kind::keyframe:
            if (bits <= 0) return;  // not encoded: the next frame is a keyframe again
            keyframeComplexity_ = double(bits) * std::exp2(double(plan.qp) / qpHalving);
            pictureQp_ = plan.qp;
            coarseEverywhere_ = true;
            changedBits_ = 0;
            framesSinceKeyframe_ = 0;
            keyframeDue_ = false;
            pending_ = false;
            // The picture is at the keyframe's quantiser everywhere: changes start there (or
            // at the coarser one they had already learned) and the size feedback takes them
            // finer. Starting at the finest would make the first changes of a busy screen
            // refine the whole picture as well, and put the budget in debt for a second or
            // more of held-back frames.
            changeQp_ = std::max(changeQp_, double(plan.qp));
            break;
        case Kind::change:
            if (bits <= 0) {
                pending_ = true;
                return;
            }
            pictureQp_ = std::max(pictureQp_, plan.qp);
            changedBits_ += double(bits);
            if (changeTarget_ > 0) {
                const double step =
                    changeQpHalving * std::log2(double(bits) / changeTarget_) * changeQpDamping;
                changeQp_ = std::clamp(changeQp_ + step, double(settings_.changeQp), double(maxQp));
            }
            pending_ = false;
            break;
        case Kind::refinement:
            if (bits <= 0) return;
            if (lastPrediction_ > 0) {
                const double measured = double(bits) / lastPrediction_;
                refineScale_ = std::clamp(refineScale_ * std::sqrt(measured), 0.05, 4.0);
            }
            pictureQp_ = plan.qp;
            if (pictureQp_ <= settings_.goalQp) {
                // Sharp again: the next change starts from the finest quantiser.
                coarseEverywhere_ = false;
                changedBits_ = 0;
                changeQp_ = double(settings_.changeQp);
            }
            break;
        case Kind::skip:
            break;
    }
}

std::optional<std::int64_t> ScreenRateControl::refinementDelayMicros(std::int64_t micros) const {
    if (!clockStarted_) return std::nullopt;
    double needed = 0;
    std::int64_t earliest = lastFrameMicros_ + std::int64_t(settings_.minGapSeconds * 1e6);
    if (pending_) {
        needed = 0.05 * capacityBits();
    } else {
        if (pictureQp_ == 0 || pictureQp_ <= settings_.goalQp) return std::nullopt;
        const int step = std::max(settings_.goalQp, pictureQp_ - 6);
        needed = std::min(refinementBits(pictureQp_, step), 0.9 * capacityBits());
        earliest = std::max(earliest, lastChangeMicros_ + std::int64_t(settings_.refineAfterSeconds * 1e6));
        // Only steps below the changes' quantiser are left: they wait for the screen to rest.
        if (pictureQp_ <= std::max(settings_.goalQp, settings_.changeQp))
            earliest =
                std::max(earliest, lastChangeMicros_ + std::int64_t(settings_.fineRefineAfterSeconds * 1e6));
    }
    const double level = levelAt(micros);
    const double wait = level >= needed ? 0 : (needed - level) / rate_ * 1e6;
    return std::max<std::int64_t>({0, earliest - micros, std::int64_t(std::ceil(wait))});
}

}  // namespace quorvel
