#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "kit/wire/bytes.h"
#include "platform/media_time.h"
#include "platform/pixel_buffer.h"

namespace quorvel {

// A compressed frame as the H.264 session emits it.
struct EncodedSample {
    bool isKeyframe = false;
    // For a keyframe, the H.264 parameter sets (SPS, then PPS) as bare NAL units;
    // empty otherwise.
    std::vector<Data> parameterSets;
    // The access unit: NAL units each preceded by a 4-byte big-endian length.
    Data accessUnit;
    MediaTime presentationTime;
};

enum class H264ProfileLevel { constrainedHighAutoLevel };

// One H.264 compression session for one frame size. Properties are set before
// prepareToEncodeFrames(); the average bit rate may also change while encoding.
class CompressionSession {
public:
    // status 0 is success; the sample is missing when the encoder produced none.
    using OutputHandler = std::function<void(int status, std::optional<EncodedSample> sample)>;

    virtual ~CompressionSession() = default;

    // Each returns whether the property was accepted.
    virtual bool setRealTime(bool on) = 0;
    virtual bool setProfileLevel(H264ProfileLevel level) = 0;
    virtual bool setAllowFrameReordering(bool allow) = 0;
    virtual bool setMaxKeyFrameInterval(int frames) = 0;
    virtual bool setExpectedFrameRate(double fps) = 0;
    virtual bool setAverageBitRate(std::int64_t bitsPerSecond) = 0;

    // Opens the encoder with the properties set so far; false when it cannot be opened,
    // and then the session encodes nothing.
    virtual bool prepareToEncodeFrames() = 0;

    // Submits one frame; `handler` receives its output (possibly on another thread). A
    // session may hold a frame back for lack of budget: the handler then gets no sample,
    // and refinementDelay() says when to submit the picture again.
    virtual void encodeFrame(const PixelBufferRef& frame, MediaTime presentationTime, bool forceKeyFrame,
                             OutputHandler handler) = 0;

    // Submits the last submitted picture again, unchanged, so the session can sharpen
    // what the receiver holds (or send a picture it held back). A session without
    // refinement ignores it.
    virtual void refineFrame(const PixelBufferRef& frame, MediaTime presentationTime, OutputHandler handler) {
        (void)frame, (void)presentationTime, (void)handler;
    }

    // How long after `now` the session wants the unchanged picture again through
    // refineFrame(); none when the picture needs nothing more (the default).
    virtual std::optional<std::chrono::microseconds> refinementDelay(MediaTime now) const {
        (void)now;
        return std::nullopt;
    }

    virtual void invalidate() = 0;
};

class CompressionService {
public:
    virtual ~CompressionService() = default;
    // A new H.264 session for width x height with low-latency rate control; null on failure.
    virtual std::unique_ptr<CompressionSession> makeSession(std::int32_t width, std::int32_t height,
                                                            bool enableLowLatencyRateControl) = 0;
};

}  // namespace quorvel
