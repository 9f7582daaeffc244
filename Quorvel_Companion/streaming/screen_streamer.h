#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Quorvel_Companion/streaming/streamer_error.h"
#include "Quorvel_Companion/streaming/video_encoder.h"
#include "kit/dispatch/clocks.h"
#include "kit/dispatch/serial_queue.h"
#include "kit/wire/payloads.h"
#include "platform/screen_capture.h"

namespace quorvel {

// Captures one display together with the computer's sound output, feeds each
// complete frame to its VideoEncoder and each audio buffer to the audio path, and
// reports the captured display's name, pixel size and global bounds.
//
// Every state change runs on `queue` ("quorvel.capture"), where screen samples also
// arrive; audio samples arrive on `audioQueue` ("quorvel.audio"). A stopped streamer
// is not started again.
class ScreenStreamer : public std::enable_shared_from_this<ScreenStreamer> {
public:
    using PacketHandler = VideoEncoder::PacketHandler;
    using AudioHandler = std::function<void(const Data&)>;
    using StopHandler = std::function<void(const std::optional<std::string>& error)>;

    static constexpr int maxCaptureDimension = 2560;

    struct CaptureSize {
        int width = 0;
        int height = 0;
        bool operator==(const CaptureSize&) const = default;
    };

    static std::shared_ptr<ScreenStreamer> create(std::shared_ptr<ScreenCapture> capture,
                                                  std::shared_ptr<CompressionService> compression,
                                                  std::shared_ptr<HostClock> hostClock,
                                                  PacketHandler onPacket, AudioHandler onAudio,
                                                  StopHandler onStop);

    ScreenStreamer(const ScreenStreamer&) = delete;
    ScreenStreamer& operator=(const ScreenStreamer&) = delete;
    ~ScreenStreamer();

    // Starts capturing the display `displayID` (the main display when it is missing or
    // unknown, else the first) and returns what it captures. Blocks until capture has
    // started; call it off `queue`. Throws CaptureError or StreamerError::noDisplay.
    DisplayInfo start(std::optional<std::uint32_t> displayID);

    // Each may be called from any thread; the work runs later on `queue`.
    void setAudio(bool enabled);
    void setBitrateScale(double scale);
    void requestKeyframe();
    void stop();

    // Valid once start() has returned.
    std::optional<DisplayInfo> display() const;
    CaptureRect displayBounds() const;

    // Even pixel size for a display of `width` x `height` points at `scale` pixels per
    // point, the longer side at most maxCaptureDimension.
    static CaptureSize captureSize(double width, double height, double scale);

    // One audio packet from one float 48 kHz sample buffer; none for anything else.
    static std::optional<Data> audioPacket(const AudioSample& sample);

    SerialQueue& queue() { return queue_; }
    SerialQueue& audioQueue() { return audioQueue_; }
    const std::shared_ptr<VideoEncoder>& encoder() const { return encoder_; }

private:
    ScreenStreamer(std::shared_ptr<ScreenCapture> capture, std::shared_ptr<CompressionService> compression,
                   std::shared_ptr<HostClock> hostClock, PacketHandler onPacket, AudioHandler onAudio,
                   StopHandler onStop);

    void didOutputScreen(const VideoSample& sample);
    void didOutputAudio(const AudioSample& sample);
    void didStop(const std::string& error);
    void applyAudio(bool enabled);

    SerialQueue queue_{"quorvel.capture"};
    SerialQueue audioQueue_{"quorvel.audio"};
    std::shared_ptr<ScreenCapture> capture_;
    std::shared_ptr<HostClock> hostClock_;

    // Confined to queue_.
    std::unique_ptr<CaptureStream> stream_;
    std::optional<CaptureConfiguration> configuration_;
    bool audioEnabled_ = false;
    PixelBufferRef lastFrame_;
    std::shared_ptr<VideoEncoder> encoder_;

    AudioHandler onAudio_;
    StopHandler onStop_;

    // Set by stop(): samples still on their way are dropped, and a platform stop that
    // races with it is not reported. Read on both queues and the service's thread.
    std::atomic<bool> stopped_{false};

    // Written on queue_ when start() completes, read by the owner afterwards.
    mutable std::mutex displayLock_;
    std::optional<DisplayInfo> display_;
    CaptureRect displayBounds_;
};

}  // namespace quorvel
