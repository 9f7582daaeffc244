/*
 * Feeds frames to a compression session that is made on demand for the frame's size and replaced
 * when that size changes. encode() secures the session, takes any pending keyframe request and
 * submits the frame; the result returns through outputHandler(), which builds a packet and passes
 * it to onPacket_. Only the keyframe flag is guarded by a mutex, so session, size and bit rates
 * depend on callers keeping to one queue.
 */
#include "Quorvel_Companion/streaming/video_encoder.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace quorvel {

// The private constructor leaves this as the way in, so the encoder is owned by a shared_ptr,
// which weak_from_this() in outputHandler() needs. std::make_shared could not reach that
// constructor, hence the plain new.
std::shared_ptr<VideoEncoder> VideoEncoder::create(std::shared_ptr<CompressionService> service,
                                                   PacketHandler onPacket) {
    return std::shared_ptr<VideoEncoder>(new VideoEncoder(std::move(service), std::move(onPacket)));
}

VideoEncoder::VideoEncoder(std::shared_ptr<CompressionService> service, PacketHandler onPacket)
    : service_(std::move(service)), onPacket_(std::move(onPacket)) {}

VideoEncoder::~VideoEncoder() {
    invalidate();
}

std::int64_t VideoEncoder::fullBitrateFor(int width, int height) {
    const std::int64_t pixels = std::int64_t(width) * std::int64_t(height);
    // 1920 x 1080 gives 6,220,800; 1280 x 720 gives 2,764,800 and is raised to 4,000,000; 3840 x
    // 2160 gives 24,883,200 and is cut to 16,000,000.
    return std::min<std::int64_t>(std::max<std::int64_t>(3 * pixels, 4'000'000), 16'000'000);
}

std::optional<std::int64_t> VideoEncoder::scaledBitrate() const {
    const double product = bitrateScale_ * double(fullBitrate_);
    // Casting NaN or an out-of-range double to an integer is undefined behaviour, so those cases
    // are settled before the cast.
    if (std::isnan(product)) return std::nullopt;
    // 2^63 is the first double beyond the 64-bit range.
    if (product >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (product <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(product);
}

bool VideoEncoder::makeSession(int width, int height) {
    auto session = service_->makeSession(width, height, /*enableLowLatencyRateControl=*/true);
    if (!session) return false;
    // scaledBitrate() below reads fullBitrate_, so the new rate must be stored first; the old one
    // is kept to be put back if the session does not open.
    const std::int64_t previousBitrate = std::exchange(fullBitrate_, fullBitrateFor(width, height));
    // A property the session refuses is ignored.
    session->setRealTime(true);
    session->setProfileLevel(H264ProfileLevel::constrainedHighAutoLevel);
    session->setAllowFrameReordering(false);
    session->setMaxKeyFrameInterval(600);
    session->setExpectedFrameRate(60);
    session->setAverageBitRate(scaledBitrate().value_or(fullBitrate_));
    // An encoder that did not open would fail every frame for the rest of the stream:
    // drop it, so the next frame makes a new one.
    if (!session->prepareToEncodeFrames()) {
        session->invalidate();
        fullBitrate_ = previousBitrate;
        return false;
    }
    session_ = std::move(session);
    size_ = {width, height};
    {
        std::lock_guard lock(forceKeyframeLock_);
        // A new session has no earlier pictures to refer to, so its first frame must be a keyframe
        // even if the last request was already used up.
        forceKeyframe_ = true;
    }
    return true;
}

void VideoEncoder::encode(const PixelBufferRef& frame, MediaTime presentationTime) {
    if (!frame) return;
    const Size frameSize{frame->width, frame->height};
    if (!session_) {
        if (!makeSession(frameSize.width, frameSize.height)) return;
    } else if (size_ != frameSize) {
        // If no session can be made for the new size, session_ stays empty and the next frame goes
        // through the branch above.
        invalidate();
        if (!makeSession(frameSize.width, frameSize.height)) return;
    }
    bool force;
    {
        // Reading and clearing under one lock means a request from another thread is either taken
        // by this frame or left for the next, not lost between the two steps.
        std::lock_guard lock(forceKeyframeLock_);
        force = forceKeyframe_;
        forceKeyframe_ = false;
    }
    session_->encodeFrame(frame, presentationTime, force, outputHandler());
}

void VideoEncoder::refine(const PixelBufferRef& frame, MediaTime presentationTime) {
    // A pending keyframe request is not touched here; it waits for the next encode().
    if (!frame || !session_ || size_ != Size{frame->width, frame->height}) return;
    session_->refineFrame(frame, presentationTime, outputHandler());
}

std::optional<std::chrono::microseconds> VideoEncoder::refinementDelay(MediaTime now) const {
    if (!session_) return std::nullopt;
    return session_->refinementDelay(now);
}

CompressionSession::OutputHandler VideoEncoder::outputHandler() {
    // The handler holds only a weak pointer, so output still under way does not keep the encoder
    // alive. Output arriving after its destruction is dropped.
    std::weak_ptr<VideoEncoder> weak = weak_from_this();
    return [weak](int status, std::optional<EncodedSample> sample) {
        if (status != 0 || !sample) return;
        const auto self = weak.lock();
        if (!self) return;
        if (self->onPacket_) self->onPacket_(makePacket(std::move(*sample)));
    };
}

void VideoEncoder::setBitrateScale(double scale) {
    bitrateScale_ = scale;
    if (!session_) return;
    // With a NaN scale there is no rate to apply: the running session keeps its present one, while
    // a session made later starts at the unscaled rate.
    if (const auto rate = scaledBitrate()) session_->setAverageBitRate(*rate);
}

void VideoEncoder::requestKeyframe() {
    std::lock_guard lock(forceKeyframeLock_);
    forceKeyframe_ = true;
}

bool VideoEncoder::forceKeyframe() const {
    std::lock_guard lock(forceKeyframeLock_);
    return forceKeyframe_;
}

void VideoEncoder::invalidate() {
    if (!session_) return;
    // Scale, size_ and fullBitrate_ outlive the session, so size() still reports the last
    // session's size afterwards.
    session_->invalidate();
    session_.reset();
}

std::uint64_t VideoEncoder::timestampMicros(MediaTime time) {
    const double micros = time.seconds() * 1'000'000.0;
    if (!std::isfinite(micros) || micros < 0) return 0;
    // 2^64 is the first double beyond the unsigned 64-bit range.
    if (micros >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(micros);
}

VideoPacket VideoEncoder::makePacket(EncodedSample sample) {
    VideoPacket packet;
    packet.isKeyframe = sample.isKeyframe;
    if (sample.isKeyframe) packet.parameterSets = std::move(sample.parameterSets);
    packet.payload = std::move(sample.accessUnit);
    packet.timestampMicros = timestampMicros(sample.presentationTime);
    return packet;
}

}  // namespace quorvel
