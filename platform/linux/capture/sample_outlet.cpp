#include "platform/linux/capture/sample_outlet.h"

#include "kit/dispatch/serial_queue.h"
#include "platform/linux/capture/bgra_to_nv12.h"

namespace quorvel {

SampleOutlet::SampleOutlet(int poolDepth, std::shared_ptr<HostClock> clock)
    : clock_(std::move(clock)), pool_(poolDepth) {}

void SampleOutlet::setHandler(SerialQueue& queue, CaptureStream::VideoHandler handler) {
    queue_ = &queue;
    handler_ = std::move(handler);
}

std::optional<SampleOutlet::Slot> SampleOutlet::reserve(int width, int height) {
    if (inFlight_->load() >= maxPending) return std::nullopt;
    auto buffer = pool_.take(width, height);
    if (!buffer) return std::nullopt;
    return Slot{std::move(buffer), clock_->nowMicros()};
}

void SampleOutlet::deliver(Slot slot, const std::uint8_t* bgra, int stride, int sourceWidth,
                           int sourceHeight) {
    PixelBuffer& target = *slot.buffer;
    if (!bands_) bands_ = std::make_unique<BandWorkers>(BandWorkers::coresAllowed(maxBandThreads));
    bgraIntoNv12(bgra, stride, sourceWidth, sourceHeight, target, target.width, target.height, scaled_,
                 bands_.get());
    VideoSample sample;
    sample.frameStatus = std::int64_t(FrameStatus::complete);
    sample.imageBuffer = std::move(slot.buffer);
    sample.presentationTime = MediaTime::micros(slot.capturedMicros);
    post(std::move(sample));
}

void SampleOutlet::postIdle() {
    VideoSample sample;
    sample.frameStatus = std::int64_t(FrameStatus::idle);
    sample.presentationTime = MediaTime::micros(clock_->nowMicros());
    post(std::move(sample));
}

void SampleOutlet::post(VideoSample sample) {
    if (!queue_ || !handler_) return;
    inFlight_->fetch_add(1);
    queue_->async([handler = handler_, inFlight = inFlight_, sample = std::move(sample)] {
        handler(sample);
        inFlight->fetch_sub(1);
    });
}

}  // namespace quorvel
