/*
 * Whether a capture runs is told by the stored handler alone: starting sets it, stopping clears
 * it, and one mutex guards it together with the counters.
 */
#include "platform/fake/fake_audio_capture.h"

namespace quorvel {

std::optional<std::string> FakeAudioCapture::start(Handler handler) {
    std::lock_guard lock(lock_);
    if (handler_) return std::nullopt;
    if (startError) return startError;
    handler_ = std::move(handler);
    ++starts_;
    return std::nullopt;
}

void FakeAudioCapture::stop() {
    std::lock_guard lock(lock_);
    if (!handler_) return;
    handler_ = nullptr;
    ++stops_;
}

bool FakeAudioCapture::running() const {
    std::lock_guard lock(lock_);
    return handler_ != nullptr;
}

bool FakeAudioCapture::push(std::vector<float> interleavedFrames) {
    Handler handler;
    {
        std::lock_guard lock(lock_);
        // The copy lets the handler run with the lock released, so it may call stop() or running()
        // itself without deadlocking.
        handler = handler_;
    }
    if (!handler) return false;
    handler(std::move(interleavedFrames));
    return true;
}

int FakeAudioCapture::starts() const {
    std::lock_guard lock(lock_);
    return starts_;
}

int FakeAudioCapture::stops() const {
    std::lock_guard lock(lock_);
    return stops_;
}

}  // namespace quorvel
