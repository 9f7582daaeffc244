#include "Quorvel_Companion/streaming/screen_streamer.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <vector>

#include "kit/log/log.h"
#include "kit/wire/audio_stream.h"

namespace quorvel {

std::shared_ptr<ScreenStreamer> ScreenStreamer::create(std::shared_ptr<ScreenCapture> capture,
                                                       std::shared_ptr<CompressionService> compression,
                                                       std::shared_ptr<HostClock> hostClock,
                                                       PacketHandler onPacket, AudioHandler onAudio,
                                                       StopHandler onStop) {
    return std::shared_ptr<ScreenStreamer>(new ScreenStreamer(std::move(capture), std::move(compression),
                                                              std::move(hostClock), std::move(onPacket),
                                                              std::move(onAudio), std::move(onStop)));
}

ScreenStreamer::ScreenStreamer(std::shared_ptr<ScreenCapture> capture,
                               std::shared_ptr<CompressionService> compression,
                               std::shared_ptr<HostClock> hostClock, PacketHandler onPacket,
                               AudioHandler onAudio, StopHandler onStop)
    : capture_(std::move(capture)),
      hostClock_(hostClock ? std::move(hostClock) : HostClock::system()),
      encoder_(VideoEncoder::create(std::move(compression), std::move(onPacket))),
      onAudio_(std::move(onAudio)),
      onStop_(std::move(onStop)) {}

ScreenStreamer::~ScreenStreamer() {
    // Queued work holds the streamer weakly, so nothing else touches these now.
    if (stream_) stream_->stopCapture(nullptr);
    stream_.reset();
    encoder_->invalidate();
}

ScreenStreamer::CaptureSize ScreenStreamer::captureSize(double width, double height, double scale) {
    double w = width * scale;
    double h = height * scale;
    const double m = std::max(w, h);
    if (m > maxCaptureDimension) {
        w *= maxCaptureDimension / m;
        h *= maxCaptureDimension / m;
    }
    const auto even = [](double v) {
        if (!(v > 0)) return 0;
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
    if (!chosen) chosen = withID(capture_->mainDisplayID());
    if (!chosen && !displays.empty()) chosen = &displays.front();
    if (!chosen) throw StreamerError::noDisplay();
    const CaptureDisplay display = *chosen;

    const CaptureSize size =
        captureSize(display.bounds.width, display.bounds.height, display.pointPixelScale);
    CaptureConfiguration configuration;
    configuration.width = size.width;
    configuration.height = size.height;
    configuration.capturesAudio = queue_.sync([this] { return audioEnabled_; });

    std::weak_ptr<ScreenStreamer> weak = weak_from_this();
    auto stream = capture_->makeStream(display, configuration, [weak](const std::string& error) {
        if (auto self = weak.lock()) self->didStop(error);
    });
    stream->addScreenOutput(queue_, [weak](const VideoSample& sample) {
        if (auto self = weak.lock()) self->didOutputScreen(sample);
    });
    stream->addAudioOutput(audioQueue_, [weak](const AudioSample& sample) {
        if (auto self = weak.lock()) self->didOutputAudio(sample);
    });
    stream->startCapture();

    const DisplayInfo info{capture_->screenName(display.id).value_or("Display"), size.width, size.height};
    const CaptureRect bounds = capture_->displayBounds(display.id);

    queue_.sync([&] {
        stream_ = std::move(stream);
        configuration_ = configuration;
        {
            std::lock_guard lock(displayLock_);
            display_ = info;
            displayBounds_ = bounds;
        }
        if (configuration_->capturesAudio != audioEnabled_) applyAudio(audioEnabled_);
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

void ScreenStreamer::didOutputScreen(const VideoSample& sample) {
    assert(queue_.isCurrent());
    // A frame the service handed over before stop() took effect opens no new session.
    if (stopped_) return;
    if (!sample.isValid) return;
    if (!sample.frameStatus || *sample.frameStatus != std::int64_t(FrameStatus::complete)) return;
    if (!sample.imageBuffer) return;
    lastFrame_ = sample.imageBuffer;
    encoder_->encode(lastFrame_, sample.presentationTime);
}

void ScreenStreamer::didOutputAudio(const AudioSample& sample) {
    assert(audioQueue_.isCurrent());
    if (stopped_) return;
    if (auto packet = audioPacket(sample); packet && onAudio_) onAudio_(*packet);
}

void ScreenStreamer::didStop(const std::string& error) {
    std::weak_ptr<ScreenStreamer> weak = weak_from_this();
    queue_.async([weak] {
        if (auto self = weak.lock()) {
            self->stream_.reset();
            self->lastFrame_.reset();
        }
    });
    // A stop the owner asked for is not reported back to it.
    if (!stopped_ && onStop_) onStop_(error);
}

void ScreenStreamer::setAudio(bool enabled) {
    std::weak_ptr<ScreenStreamer> weak = weak_from_this();
    queue_.async([weak, enabled] {
        auto self = weak.lock();
        if (!self || enabled == self->audioEnabled_) return;
        self->audioEnabled_ = enabled;
        self->applyAudio(enabled);
    });
}

void ScreenStreamer::applyAudio(bool enabled) {
    assert(queue_.isCurrent());
    if (!stream_ || !configuration_) return;
    configuration_->capturesAudio = enabled;
    stream_->updateConfiguration(*configuration_, [](std::optional<std::string> error) {
        if (error) log(LogLevel::error, "capture", "Audio switch failed: " + *error);
    });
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
        if (self->lastFrame_) {
            self->encoder_->encode(self->lastFrame_, MediaTime::micros(self->hostClock_->nowMicros()));
        }
    });
}

void ScreenStreamer::stop() {
    // At once: from here on the owner hears nothing more from this stream.
    stopped_ = true;
    std::weak_ptr<ScreenStreamer> weak = weak_from_this();
    queue_.async([weak] {
        auto self = weak.lock();
        if (!self) return;
        if (self->stream_) self->stream_->stopCapture(nullptr);
        self->stream_.reset();
        self->configuration_.reset();
        self->lastFrame_.reset();
        self->encoder_->invalidate();
    });
}

std::optional<Data> ScreenStreamer::audioPacket(const AudioSample& sample) {
    if (!sample.isValid || !sample.format) return std::nullopt;
    const AudioStreamDescription& format = *sample.format;
    if (format.formatID != AudioStreamDescription::formatLinearPCM) return std::nullopt;
    if (!(format.formatFlags & AudioStreamDescription::flagIsFloat)) return std::nullopt;
    if (format.sampleRate != 48'000.0) return std::nullopt;

    const std::int64_t frames = sample.sampleCount;
    const bool interleaved = !(format.formatFlags & AudioStreamDescription::flagIsNonInterleaved);
    const std::size_t channels = format.channelsPerFrame;

    if (!sample.bufferList) return std::nullopt;
    const auto& buffers = *sample.bufferList;
    if (buffers.empty() || !buffers.front().data || frames <= 0) return std::nullopt;

    // The descriptions are trusted only as far as the buffers' byte sizes reach: a
    // shorter buffer gives fewer frames.
    const auto floatsIn = [](const AudioBuffer& b) { return b.byteSize / sizeof(float); };
    const auto* first = static_cast<const float*>(buffers.front().data);

    if (!interleaved) {
        const AudioBuffer* rightBuffer =
            buffers.size() >= 2 && buffers[1].data ? &buffers[1] : &buffers.front();
        const std::size_t n =
            std::min<std::size_t>({std::size_t(frames), floatsIn(buffers.front()), floatsIn(*rightBuffer)});
        if (n == 0) return std::nullopt;
        return AudioStream::encode({first, n}, {static_cast<const float*>(rightBuffer->data), n});
    }

    if (channels == 0) return std::nullopt;
    const std::size_t n = std::min<std::size_t>(std::size_t(frames), floatsIn(buffers.front()) / channels);
    if (n == 0) return std::nullopt;
    const std::size_t rightOffset = std::min<std::size_t>(1, channels - 1);
    // Reused per thread, so the audio path allocates only the packet itself.
    thread_local std::vector<float> left, right;
    left.resize(n);
    right.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        left[i] = first[i * channels];
        right[i] = first[i * channels + rightOffset];
    }
    return AudioStream::encode(left, right);
}

}  // namespace quorvel
