#include "Quorvel_Companion/streaming/screen_streamer.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <map>
#include <mutex>
#include <vector>

#include "kit/log/log.h"
#include "kit/wire/audio_stream.h"

namespace quorvel {
namespace {

// The sound service is one for the whole program, while each streamer runs on a queue
// of its own: the stop of a streamer on its way out and the start of the next one's
// sound could run at once (the service is not made for that; it crashed the program),
// and the old one's stop would end the new one's recording. One lock puts every start
// and stop in turn; only the streamer whose recording runs may stop it, and a start by
// another streamer takes the recording over with its own handler.
struct SoundOwners {
    std::mutex mutex;
    std::map<const AudioCapture*, const ScreenStreamer*> recording;  // who records on each service
};

SoundOwners& soundOwners() {
    // Never destroyed: a streamer may still go away while the process ends.
    static SoundOwners* const owners = new SoundOwners;
    return *owners;
}

}  // namespace

std::shared_ptr<ScreenStreamer> ScreenStreamer::create(
    std::shared_ptr<ScreenCapture> capture, std::shared_ptr<AudioCapture> audio,
    std::shared_ptr<CompressionService> compression, std::shared_ptr<HostClock> hostClock,
    PacketHandler onPacket, AudioHandler onAudio, StopHandler onStop, DisplayChangeHandler onDisplayChange) {
    return std::shared_ptr<ScreenStreamer>(new ScreenStreamer(
        std::move(capture), std::move(audio), std::move(compression), std::move(hostClock),
        std::move(onPacket), std::move(onAudio), std::move(onStop), std::move(onDisplayChange)));
}

ScreenStreamer::ScreenStreamer(std::shared_ptr<ScreenCapture> capture, std::shared_ptr<AudioCapture> audio,
                               std::shared_ptr<CompressionService> compression,
                               std::shared_ptr<HostClock> hostClock, PacketHandler onPacket,
                               AudioHandler onAudio, StopHandler onStop, DisplayChangeHandler onDisplayChange)
    : capture_(std::move(capture)),
      audio_(std::move(audio)),
      hostClock_(hostClock ? std::move(hostClock) : HostClock::system()),
      encoder_(VideoEncoder::create(std::move(compression), std::move(onPacket))),
      onAudio_(std::move(onAudio)),
      onStop_(std::move(onStop)),
      onDisplayChange_(std::move(onDisplayChange)) {}

ScreenStreamer::~ScreenStreamer() {
    // Queued work holds the streamer weakly, so nothing else touches these now.
    stopSound();
    if (stream_) stream_->stopCapture(nullptr);
    stream_.reset();
    encoder_->invalidate();
}

ScreenStreamer::CaptureSize ScreenStreamer::captureSize(double width, double height, double scale) {
    double w = width * scale;
    double h = height * scale;
    const double m = std::max(w, h);
    if (m > maxCaptureDimension) {
        // Both sides shrink by one factor to keep the proportions: 1920x1080 points at scale 2 are
        // 3840x2160 pixels, and 2560/3840 brings them to 2560x1440.
        w *= maxCaptureDimension / m;
        h *= maxCaptureDimension / m;
    }
    const auto even = [](double v) {
        // Written as a negated comparison so that NaN also gives 0, like zero and negative sizes.
        if (!(v > 0)) return 0;
        // The fraction is cut off and the lowest bit cleared, so 1367.5 becomes 1366. Rounding
        // only goes down, which keeps the longer side within the limit.
        return static_cast<int>(static_cast<std::int64_t>(v) & ~std::int64_t(1));
    };
    return {even(w), even(h)};
}

DisplayInfo ScreenStreamer::start(std::optional<std::uint32_t> displayID) {
    const std::vector<CaptureDisplay> displays = capture_->shareableDisplays();

    const CaptureDisplay* chosen = nullptr;
    const auto withID = [&](std::uint32_t id) -> const CaptureDisplay* {
        for (const auto& d : displays) {
            if (d.id == id) return &d;
        }
        return nullptr;
    };
    if (displayID) chosen = withID(*displayID);
    // An unknown ID is not an error: the choice falls back to the main display, then to the first
    // in the list, and only an empty list throws.
    if (!chosen) chosen = withID(capture_->mainDisplayID());
    if (!chosen && !displays.empty()) chosen = &displays.front();
    if (!chosen) throw StreamerError::noDisplay();
    const CaptureDisplay display = *chosen;

    const CaptureSize size =
        captureSize(display.bounds.width, display.bounds.height, display.pointPixelScale);
    CaptureConfiguration configuration;
    configuration.width = size.width;
    configuration.height = size.height;

    std::weak_ptr<ScreenStreamer> weak = weak_from_this();
    auto stream = capture_->makeStream(
        display, configuration,
        [weak](const std::string& error) {
            if (auto self = weak.lock()) self->didStop(error);
        },
        [weak](const CaptureDisplay& changed) {
            auto self = weak.lock();
            if (!self) return;
            // The change is passed on to queue_ because didChangeDisplay uses members confined to
            // it. The streamer is held weakly again, since it may be gone by the time the block
            // runs.
            self->queue_.async([weak, changed] {
                if (auto self = weak.lock()) self->didChangeDisplay(changed);
            });
        });
    stream->addScreenOutput(queue_, [weak](const VideoSample& sample) {
        if (auto self = weak.lock()) self->didOutputScreen(sample);
    });
    // The stream is still a local here, so if starting throws, the members stay as they were and
    // the stream is released on the way out.
    stream->startCapture();

    const DisplayInfo info{capture_->screenName(display.id).value_or("Display"), size.width, size.height};
    const CaptureRect bounds = capture_->displayBounds(display.id);

    // Waits until the members are set, so display() and isRunning() are already right when start()
    // returns. Calling start() on queue_ itself would wait for its own block.
    queue_.sync([&] {
        stream_ = std::move(stream);
        configuration_ = configuration;
        {
            std::lock_guard lock(displayLock_);
            display_ = info;
            displayBounds_ = bounds;
            running_ = !stopped_;
        }
        // Sound wished for before or while starting begins with the picture.
        if (audioEnabled_) applyAudio(true);
    });
    return info;
}

std::optional<DisplayInfo> ScreenStreamer::display() const {
    std::lock_guard lock(displayLock_);
    return display_;
}

CaptureRect ScreenStreamer::displayBounds() const {
    std::lock_guard lock(displayLock_);
    return displayBounds_;
}

bool ScreenStreamer::isRunning() const {
    std::lock_guard lock(displayLock_);
    return running_;
}

void ScreenStreamer::didOutputScreen(const VideoSample& sample) {
    assert(queue_.isCurrent());
    // A frame the service handed over before stop() took effect opens no new session.
    if (stopped_) return;
    if (!sample.isValid) return;
    // A sample without a status, or with one other than complete, is skipped and leaves the kept
    // frame and any waiting refinement alone.
    if (!sample.frameStatus || *sample.frameStatus != std::int64_t(FrameStatus::complete)) return;
    if (!sample.imageBuffer) return;
    // Kept for requestKeyframe() and refinements, which have to encode without a new sample.
    lastFrame_ = sample.imageBuffer;
    encoder_->encode(lastFrame_, sample.presentationTime);
    scheduleRefinement();
}

void ScreenStreamer::scheduleRefinement() {
    assert(queue_.isCurrent());
    // A newer frame, keyframe or refinement makes any refinement already waiting moot.
    const std::uint64_t generation = ++refinementGeneration_;
    if (!lastFrame_ || stopped_) return;
    // The encoder decides whether and when the picture is worth encoding again; no delay ends the
    // chain.
    const auto delay = encoder_->refinementDelay(MediaTime::micros(hostClock_->nowMicros()));
    if (!delay) return;
    std::weak_ptr<ScreenStreamer> weak = weak_from_this();
    queue_.asyncAfter(std::chrono::duration_cast<SerialQueue::Duration>(*delay), [weak, generation] {
        const auto self = weak.lock();
        // stop() and a display change do not raise the generation, so the stop flag and the kept
        // frame are checked as well.
        if (!self || generation != self->refinementGeneration_ || self->stopped_ || !self->lastFrame_) return;
        // Uses the present time, because the kept frame's own presentation time was already used
        // for its first encoding.
        self->encoder_->refine(self->lastFrame_, MediaTime::micros(self->hostClock_->nowMicros()));
        // Asks again after every refinement, so a still picture can be refined several times.
        self->scheduleRefinement();
    });
}

// Runs on the audio queue, so it touches only the atomic flag and the handler, not the members
// confined to queue_.
void ScreenStreamer::didOutputAudio(const std::vector<float>& frames) {
    assert(audioQueue_->isCurrent());
    if (stopped_) return;
    if (auto packet = audioPacket(frames); packet && onAudio_) onAudio_(*packet);
}

void ScreenStreamer::didStop(const std::string& error) {
    // At once, before the owner hears of it: a phone that connects next must not be
    // told about a display that is no longer captured.
    {
        std::lock_guard lock(displayLock_);
        running_ = false;
        display_.reset();
    }
    std::weak_ptr<ScreenStreamer> weak = weak_from_this();
    queue_.async([weak] {
        if (auto self = weak.lock()) {
            self->stopSound();
            self->stream_.reset();
            self->configuration_.reset();
            self->lastFrame_.reset();
        }
    });
    // A stop the owner asked for is not reported back to it.
    if (!stopped_ && onStop_) onStop_(error);
}

void ScreenStreamer::didChangeDisplay(const CaptureDisplay& changed) {
    assert(queue_.isCurrent());
    // Either kind of stop empties the stream and configuration, so a change still queued behind
    // one ends here.
    if (stopped_ || !stream_ || !configuration_) return;
    const CaptureSize size =
        captureSize(changed.bounds.width, changed.bounds.height, changed.pointPixelScale);
    configuration_->width = size.width;
    configuration_->height = size.height;
    // The kept frame has the old size: a keyframe request must not bring it back.
    lastFrame_.reset();
    stream_->updateConfiguration(*configuration_, nullptr);
    DisplayInfo info;
    {
        std::lock_guard lock(displayLock_);
        // didStop() can clear display_ from its own thread while this runs; a capture that has
        // ended is then not reported as resized.
        if (!display_) return;
        display_->pixelWidth = size.width;
        display_->pixelHeight = size.height;
        displayBounds_ = changed.bounds;
        info = *display_;
    }
    log(LogLevel::info, "capture",
        "The display changed to " + std::to_string(size.width) + "x" + std::to_string(size.height) + ".");
    // Called with the copied values after the lock is released, so the handler can call display()
    // or displayBounds() without blocking on the same mutex.
    if (onDisplayChange_) onDisplayChange_(info, changed.bounds);
}

void ScreenStreamer::setAudio(bool enabled) {
    std::weak_ptr<ScreenStreamer> weak = weak_from_this();
    queue_.async([weak, enabled] {
        auto self = weak.lock();
        if (!self || enabled == self->audioEnabled_) return;
        // The wish is stored even when no stream runs yet; start() reads it and applies it then.
        self->audioEnabled_ = enabled;
        self->applyAudio(enabled);
    });
}

void ScreenStreamer::applyAudio(bool enabled) {
    assert(queue_.isCurrent());
    if (!stream_ || !audio_ || stopped_) return;
    if (!enabled) {
        stopSound();
        return;
    }
    // The handler runs on the audio service's thread: it only hands the frames to the
    // audio queue, which it shares, and never holds the streamer there.
    std::weak_ptr<ScreenStreamer> weak = weak_from_this();
    std::shared_ptr<SerialQueue> queue = audioQueue_;
    const auto error = startSound([weak, queue](std::vector<float> frames) {
        queue->async([weak, frames = std::move(frames)] {
            if (auto self = weak.lock()) self->didOutputAudio(frames);
        });
    });
    if (error) log(LogLevel::error, "capture", "Audio switch failed: " + *error);
}

std::optional<std::string> ScreenStreamer::startSound(AudioCapture::Handler handler) {
    SoundOwners& owners = soundOwners();
    std::lock_guard lock(owners.mutex);
    const auto found = owners.recording.find(audio_.get());
    if (found != owners.recording.end() && found->second != this) {
        // Another streamer's recording (one on its way out): this one takes it over.
        audio_->stop();
        owners.recording.erase(found);
    }
    auto error = audio_->start(std::move(handler));
    if (!error) owners.recording[audio_.get()] = this;
    return error;
}

void ScreenStreamer::stopSound() {
    if (!audio_) return;
    SoundOwners& owners = soundOwners();
    std::lock_guard lock(owners.mutex);
    const auto found = owners.recording.find(audio_.get());
    if (found == owners.recording.end() || found->second != this) return;
    audio_->stop();
    owners.recording.erase(found);
}

void ScreenStreamer::setBitrateScale(double scale) {
    std::weak_ptr<ScreenStreamer> weak = weak_from_this();
    queue_.async([weak, scale] {
        if (auto self = weak.lock()) self->encoder_->setBitrateScale(scale);
    });
}

void ScreenStreamer::requestKeyframe() {
    std::weak_ptr<ScreenStreamer> weak = weak_from_this();
    queue_.async([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->encoder_->requestKeyframe();
        // A still screen may bring no new frame to carry the keyframe, so the kept one is encoded
        // at once. Without a kept frame, the request waits in the encoder for the next one.
        if (self->lastFrame_) {
            self->encoder_->encode(self->lastFrame_, MediaTime::micros(self->hostClock_->nowMicros()));
            self->scheduleRefinement();
        }
    });
}

void ScreenStreamer::stop() {
    // At once: from here on the owner hears nothing more from this stream.
    stopped_ = true;
    {
        std::lock_guard lock(displayLock_);
        running_ = false;
    }
    std::weak_ptr<ScreenStreamer> weak = weak_from_this();
    queue_.async([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->stopSound();
        if (self->stream_) self->stream_->stopCapture(nullptr);
        self->stream_.reset();
        self->configuration_.reset();
        self->lastFrame_.reset();
        self->encoder_->invalidate();
    });
}

std::optional<Data> ScreenStreamer::audioPacket(std::span<const float> interleaved) {
    constexpr std::size_t channels = AudioCapture::channelCount;
    // Whole frames only: seven floats in two channels make three frames, and the seventh is left
    // out.
    const std::size_t n = interleaved.size() / channels;
    if (n == 0) return std::nullopt;
    // Reused per thread, so the audio path allocates only the packet itself.
    thread_local std::vector<float> left, right;
    // Every element up to n is overwritten below, so nothing remains from an earlier, longer
    // buffer.
    left.resize(n);
    right.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        left[i] = interleaved[i * channels];
        right[i] = interleaved[i * channels + 1];
    }
    return AudioStream::encode(left, right);
}

}  // namespace quorvel
