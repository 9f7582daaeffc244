/*
 * The service makes streams and remembers the newest by plain pointer, while the caller owns them.
 * Each stream reads its injected failures from the service when called, so a test can change them
 * after the stream is made. Samples travel from pushVideo() through the registered queue to the
 * handler.
 */
#include "platform/fake/fake_screen_capture.h"

namespace quorvel {

std::vector<CaptureDisplay> FakeScreenCapture::shareableDisplays() {
    if (contentError) throw CaptureError(*contentError);
    return displays;
}

std::optional<std::string> FakeScreenCapture::screenName(std::uint32_t displayID) {
    for (const auto& s : screens) {
        if (s.id == displayID) return s.name;
    }
    return std::nullopt;
}

CaptureRect FakeScreenCapture::displayBounds(std::uint32_t displayID) {
    for (const auto& d : displays) {
        if (d.id == displayID) return d.bounds;
    }
    // An unknown display gives a default rectangle, not an error.
    return {};
}

std::unique_ptr<CaptureStream> FakeScreenCapture::makeStream(const CaptureDisplay& display,
                                                             const CaptureConfiguration& configuration,
                                                             StopHandler onStop,
                                                             DisplayChangeHandler onDisplayChange) {
    auto stream = std::make_unique<FakeCaptureStream>(*this, display, configuration, std::move(onStop),
                                                      std::move(onDisplayChange));
    std::lock_guard lock(lock_);
    last_ = stream.get();
    return stream;
}

FakeCaptureStream* FakeScreenCapture::lastStream() {
    std::lock_guard lock(lock_);
    return last_;
}

FakeCaptureStream::FakeCaptureStream(FakeScreenCapture& owner, CaptureDisplay d, CaptureConfiguration c,
                                     ScreenCapture::StopHandler onStop,
                                     ScreenCapture::DisplayChangeHandler onDisplayChange)
    : display(d),
      configuration(c),
      owner_(owner),
      onStop_(std::move(onStop)),
      onDisplayChange_(std::move(onDisplayChange)) {}

FakeCaptureStream::~FakeCaptureStream() {
    std::lock_guard lock(owner_.lock_);
    // Only the newest stream clears the pointer; an older one going away must not hide its
    // successor. The service has to outlive its streams, as this uses its lock.
    if (owner_.last_ == this) owner_.last_ = nullptr;
}

void FakeCaptureStream::addScreenOutput(SerialQueue& queue, VideoHandler handler) {
    videoQueue_ = &queue;
    video_ = std::move(handler);
}

void FakeCaptureStream::startCapture() {
    // Throws before started is set, so a failed start leaves it false.
    if (owner_.startError) throw CaptureError(*owner_.startError);
    started = true;
}

void FakeCaptureStream::updateConfiguration(const CaptureConfiguration& c, Completion completion) {
    // The new configuration is stored and counted even when updateError is set; the completion
    // then runs on the calling thread before this returns.
    configuration = c;
    ++updates;
    if (completion) completion(owner_.updateError);
}

void FakeCaptureStream::stopCapture(Completion completion) {
    stopped = true;
    if (completion) completion(std::nullopt);
}

void FakeCaptureStream::pushVideo(VideoSample sample) {
    if (!videoQueue_) return;
    // The block holds its own copy of the handler and the sample, so it does not touch the stream
    // when it runs later. Before addScreenOutput() there is no queue and the sample is dropped.
    videoQueue_->async([handler = video_, sample = std::move(sample)] { handler(sample); });
}

}  // namespace quorvel
