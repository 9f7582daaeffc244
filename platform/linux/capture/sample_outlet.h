#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "kit/dispatch/clocks.h"
#include "platform/linux/capture/band_workers.h"
#include "platform/linux/capture/pixel_buffer_pool.h"
#include "platform/screen_capture.h"

namespace quorvel {

// Where a capture thread's pictures go (the X11 and the Wayland capture alike): into
// pooled NV12 buffers, time-stamped, and onto the video queue's handler. At most
// `maxPending` samples are on their way at once; a capture that finds the outlet full
// skips its grab, so what gets encoded is always the newest picture.
//
// setHandler is called before the capture thread starts; everything else only from
// that thread.
class SampleOutlet {
public:
    // A buffer for one picture and the time it was captured.
    struct Slot {
        std::shared_ptr<PixelBuffer> buffer;
        std::uint64_t capturedMicros = 0;
    };

    static constexpr int maxPending = 2;
    static constexpr int maxBandThreads = 4;

    SampleOutlet(int poolDepth, std::shared_ptr<HostClock> clock);

    void setHandler(SerialQueue& queue, CaptureStream::VideoHandler handler);

    // A buffer of this size for the picture about to be grabbed, stamped now; none
    // while maxPending samples are on their way or every pooled buffer is held.
    std::optional<Slot> reserve(int width, int height);
    // Puts the BGRA picture into the slot's buffer (see bgraIntoNv12) and posts it.
    void deliver(Slot slot, const std::uint8_t* bgra, int stride, int sourceWidth, int sourceHeight);
    // Posts an idle sample: the screen has not changed.
    void postIdle();

private:
    void post(VideoSample sample);

    const std::shared_ptr<HostClock> clock_;
    SerialQueue* queue_ = nullptr;
    CaptureStream::VideoHandler handler_;
    PixelBufferPool pool_;
    std::vector<std::uint8_t> scaled_;  // scaling scratch, kept between frames
    // The threads a large picture's conversion is split across, one per core the process
    // may use (at most maxBandThreads), started with the first picture.
    std::unique_ptr<BandWorkers> bands_;
    // Samples handed to the queue and not yet through its handler (the encoder).
    std::shared_ptr<std::atomic<int>> inFlight_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace quorvel
