#pragma once

// The decision for each encoded video frame and audio payload, from the number of
// messages waiting in the phone's connection, and the bit-rate scale that follows the
// link: delta frames are dropped when three or more messages wait, and then until the
// next keyframe; the scale steps down by 0.7 on congestion (at most every 0.5 s, never
// below 0.25) and up by 1.2 after a calm period (more than 3 s since the last
// congestion, at most every 2 s, never above 1.0). Every comparison is strict.
//
// A keyframe always goes out, so the fresh keyframe that ends a drop is asked for only
// once fewer than three messages wait again: asked for at the drop itself, every other
// frame of a lasting congestion would be a keyframe sent past the limit, and the queue
// (and the picture's delay) would grow without bound. The owner learns of that room in
// two ways: a later delta that meets it, or (on a still screen, where no delta comes)
// the connection telling it that the queue fell below the limit (`watchForRoom`, then
// roomAgain()); the keyframe is asked for at whichever comes first.
//
// Holds no queue of its own: its owner (the server) calls it on one queue only.

#include <memory>
#include <optional>

#include "kit/dispatch/clocks.h"

namespace quorvel {

class VideoQuality {
public:
    static constexpr int videoSendLimit = 3;  // a non-key frame goes out only below it
    static constexpr int audioSendLimit = 8;  // audio goes out only at or below it
    static constexpr double stepDownFactor = 0.7;
    static constexpr double lowestScale = 0.25;
    static constexpr double stepDownInterval = 0.5;
    static constexpr double stepUpFactor = 1.2;
    static constexpr double highestScale = 1.0;
    static constexpr double calmPeriod = 3.0;
    static constexpr double stepUpInterval = 2.0;

    struct Decision {
        bool send = false;
        // Waiting for a keyframe on a link that has room again, and not yet asked for
        // since the drop: the encoder is to make the next frame a keyframe.
        bool requestKeyframe = false;
        // The scale changed: the encoder is to be told this value.
        std::optional<double> newScale;
        // A delta was dropped on a full link: the owner is to call roomAgain() once
        // fewer than videoSendLimit messages wait, even if no frame comes by then.
        bool watchForRoom = false;
        bool operator==(const Decision&) const = default;
    };

    explicit VideoQuality(std::shared_ptr<Uptime> uptime) : uptime_(std::move(uptime)) {}

    // One encoded frame, with the connection's count of unprocessed sends.
    Decision video(bool isKeyframe, int queuedSends);
    // Whether one audio payload may go out with this many unprocessed sends.
    static bool allowsAudio(int queuedSends) { return queuedSends <= audioSendLimit; }

    // The link has room again after a drop: true when the keyframe that ends the
    // drop is still to be asked for (no delta met the room first).
    bool roomAgain();

    // A new stream, or a new phone on a running one: non-key frames are dropped until
    // the next keyframe, which the caller asks for itself.
    void awaitKeyframe() {
        awaitingKeyframe_ = true;
        keyframeAsked_ = true;
    }
    // A new phone starts at the full rate (the encoder is told at the next step).
    void resetScale() { bitrateScale_ = highestScale; }

    bool awaitingKeyframe() const { return awaitingKeyframe_; }
    double bitrateScale() const { return bitrateScale_; }
    double lastCongestion() const { return lastCongestion_; }
    double lastQualityStep() const { return lastQualityStep_; }

private:
    std::optional<double> stepDown();
    std::optional<double> stepUp();

    std::shared_ptr<Uptime> uptime_;
    bool awaitingKeyframe_ = false;
    bool keyframeAsked_ = false;  // since the drop that set awaitingKeyframe_
    double bitrateScale_ = 1.0;
    double lastCongestion_ = 0;   // uptime of the last congestion
    double lastQualityStep_ = 0;  // uptime of the last change of the scale
};

}  // namespace quorvel
