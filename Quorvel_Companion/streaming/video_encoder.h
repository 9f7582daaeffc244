#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "kit/wire/video_packet.h"
#include "platform/compression_session.h"

namespace quorvel {

// Compresses captured frames with the platform's H.264 encoder and turns each
// compressed frame into a VideoPacket. Tuned for interactive latency: real time, no
// frame reordering, low-latency rate control. One session per frame size; each new
// session starts with a keyframe; the bit-rate scale survives session changes.
//
// encode(), setBitrateScale() and invalidate() run on the owner's capture queue only;
// requestKeyframe() may be called from anywhere. Packets go to `onPacket` on the
// encoder's output thread, each handed over to keep (so it can be moved on, not copied).
// A session that cannot be made or opened drops its frame; the next frame tries again.
class VideoEncoder : public std::enable_shared_from_this<VideoEncoder> {
public:
    using PacketHandler = std::function<void(VideoPacket)>;

    struct Size {
        int width = 0;
        int height = 0;
        bool operator==(const Size&) const = default;
    };

    static std::shared_ptr<VideoEncoder> create(std::shared_ptr<CompressionService> service,
                                                PacketHandler onPacket);
    ~VideoEncoder();

    VideoEncoder(const VideoEncoder&) = delete;
    VideoEncoder& operator=(const VideoEncoder&) = delete;

    void encode(const PixelBufferRef& frame, MediaTime presentationTime);

    // Submits the last encoded picture again, unchanged, to sharpen it (or to send it
    // when the session held it back); nothing without a session of that size.
    void refine(const PixelBufferRef& frame, MediaTime presentationTime);

    // How long after `now` the session wants the unchanged picture again; none when
    // there is no session or the picture needs nothing more.
    std::optional<std::chrono::microseconds> refinementDelay(MediaTime now) const;

    // Stores the scale and applies it at once to a running session.
    void setBitrateScale(double scale);

    // Makes the next submitted frame a keyframe.
    void requestKeyframe();

    void invalidate();

    // min(max(3 * width * height, 4,000,000), 16,000,000) bits per second.
    static std::int64_t fullBitrateFor(int width, int height);

    // Presentation time in microseconds; negative, NaN or infinite times give 0.
    static std::uint64_t timestampMicros(MediaTime time);

    // The packet of one compressed sample; parameter sets travel with keyframes only.
    static VideoPacket makePacket(EncodedSample sample);

    // State, for the owner's queue (and tests).
    bool hasSession() const { return session_ != nullptr; }
    Size size() const { return size_; }
    std::int64_t fullBitrate() const { return fullBitrate_; }
    double bitrateScale() const { return bitrateScale_; }
    bool forceKeyframe() const;

private:
    VideoEncoder(std::shared_ptr<CompressionService> service, PacketHandler onPacket);

    bool makeSession(int width, int height);
    CompressionSession::OutputHandler outputHandler();
    // Integer part of scale x fullBitrate, kept within a 64-bit integer; none for NaN.
    std::optional<std::int64_t> scaledBitrate() const;

    std::shared_ptr<CompressionService> service_;
    std::unique_ptr<CompressionSession> session_;
    Size size_;
    std::int64_t fullBitrate_ = 0;
    double bitrateScale_ = 1.0;
    mutable std::mutex forceKeyframeLock_;
    bool forceKeyframe_ = true;
    PacketHandler onPacket_;
};

}  // namespace quorvel
