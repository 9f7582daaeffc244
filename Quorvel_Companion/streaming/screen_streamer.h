#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "Quorvel_Companion/streaming/streamer_error.h"
#include "Quorvel_Companion/streaming/video_encoder.h"
#include "kit/dispatch/clocks.h"
#include "kit/dispatch/serial_queue.h"
#include "kit/wire/payloads.h"
#include "platform/audio_capture.h"
#include "platform/screen_capture.h"

namespace quorvel {

// Captures one display (ScreenCapture) together with the computer's sound output
// (AudioCapture, while audio is on), feeds each complete frame to its VideoEncoder and
// each audio buffer to the audio path, and reports the captured display's name, pixel
// size and global bounds.
//
// Every state change runs on `queue` ("quorvel.capture"), where screen samples also
// arrive; audio buffers arrive on `audioQueue` ("quorvel.audio"). The streamer runs
// from a successful start() until stop() or until the platform ends the capture
// (onStop); isRunning() says which. A stopped streamer is not started again: its owner
// makes a new one.
//
// After a frame the encoder may ask for the unchanged picture again (refinement of a
// still screen, or a change it held back for lack of budget): the streamer encodes the
// last frame again when it asks, at the host clock's time, until it asks no more; a new
// frame, a keyframe request or stop() supersedes a refinement still waiting.
//
// A display that changes its size while captured is followed: the picture takes the
// size rule's new size, the encoder opens a new session (starting with a keyframe),
// display() and displayBounds() change, and onDisplayChange reports them.
class ScreenStreamer : public std::enable_shared_from_this<ScreenStreamer> {
public:
    using PacketHandler = VideoEncoder::PacketHandler;
    using AudioHandler = std::function<void(const Data&)>;
    using StopHandler = std::function<void(const std::optional<std::string>& error)>;
    // The captured display's new DisplayInfo and bounds; on the capture queue.
    using DisplayChangeHandler = std::function<void(const DisplayInfo& display, const CaptureRect& bounds)>;

    static constexpr int maxCaptureDimension = 2560;

    struct CaptureSize {
        int width = 0;
        int height = 0;
        bool operator==(const CaptureSize&) const = default;
    };

    // `audio` may be null (no sound on this machine): setAudio() then changes nothing.
    // onPacket runs on the encoder's output thread, onAudio on `audioQueue`, onStop on
    // the capture service's thread, onDisplayChange on `queue`; each may be null.
    static std::shared_ptr<ScreenStreamer> create(std::shared_ptr<ScreenCapture> capture,
                                                  std::shared_ptr<AudioCapture> audio,
                                                  std::shared_ptr<CompressionService> compression,
                                                  std::shared_ptr<HostClock> hostClock,
                                                  PacketHandler onPacket, AudioHandler onAudio,
                                                  StopHandler onStop,
                                                  DisplayChangeHandler onDisplayChange = nullptr);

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

    // Valid once start() has returned; display() is cleared when the platform ends the
    // capture.
    std::optional<DisplayInfo> display() const;
    CaptureRect displayBounds() const;
    // True from a successful start() until stop() or the platform's end of the capture
    // (already false when onStop runs).
    bool isRunning() const;

    // Even pixel size for a display of `width` x `height` points at `scale` pixels per
    // point, the longer side at most maxCaptureDimension.
    static CaptureSize captureSize(double width, double height, double scale);

    // One audio packet from interleaved 48 kHz stereo float frames; none when there is
    // not one whole frame (a trailing half frame is ignored).
    static std::optional<Data> audioPacket(std::span<const float> interleaved);

    SerialQueue& queue() { return queue_; }
    SerialQueue& audioQueue() { return *audioQueue_; }
    const std::shared_ptr<VideoEncoder>& encoder() const { return encoder_; }

private:
    ScreenStreamer(std::shared_ptr<ScreenCapture> capture, std::shared_ptr<AudioCapture> audio,
                   std::shared_ptr<CompressionService> compression, std::shared_ptr<HostClock> hostClock,
                   PacketHandler onPacket, AudioHandler onAudio, StopHandler onStop,
                   DisplayChangeHandler onDisplayChange);

    void didOutputScreen(const VideoSample& sample);
    void didOutputAudio(const std::vector<float>& frames);
    void didStop(const std::string& error);
    void didChangeDisplay(const CaptureDisplay& display);
    // Asks the encoder when the unchanged picture should be encoded again (refinement
    // of a still screen) and arranges it on `queue`.
    void scheduleRefinement();
    // Starts or stops recording sound to match `enabled` while the stream runs.
    void applyAudio(bool enabled);
    // The sound service is shared by every streamer: these start its recording for this
    // one (taking it over from another) and stop it only while it records for this one.
    std::optional<std::string> startSound(AudioCapture::Handler handler);
    void stopSound();

    SerialQueue queue_{"quorvel.capture"};
    // Shared with the audio service's handler, which posts to it from its own thread.
    std::shared_ptr<SerialQueue> audioQueue_ = std::make_shared<SerialQueue>("quorvel.audio");
    std::shared_ptr<ScreenCapture> capture_;
    std::shared_ptr<AudioCapture> audio_;
    std::shared_ptr<HostClock> hostClock_;

    // Confined to queue_.
    std::unique_ptr<CaptureStream> stream_;
    std::optional<CaptureConfiguration> configuration_;
    bool audioEnabled_ = false;
    PixelBufferRef lastFrame_;
    std::shared_ptr<VideoEncoder> encoder_;
    // Counts scheduleRefinement() calls; a waiting refinement runs only if none came after it.
    std::uint64_t refinementGeneration_ = 0;

    AudioHandler onAudio_;
    StopHandler onStop_;
    DisplayChangeHandler onDisplayChange_;

    // Set by stop(): samples still on their way are dropped, and a platform stop that
    // races with it is not reported. Read on both queues and the service's thread.
    std::atomic<bool> stopped_{false};

    // Written on queue_ when start() completes or the display changes, cleared by a
    // platform stop on the service's thread; read by the owner.
    mutable std::mutex displayLock_;
    std::optional<DisplayInfo> display_;
    CaptureRect displayBounds_;
    bool running_ = false;
};

}  // namespace quorvel
