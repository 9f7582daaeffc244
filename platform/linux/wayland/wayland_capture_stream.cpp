/*
 * Runs one monitor's capture on a thread that reads the PipeWire stream, asks a FramePacer when to
 * act and delivers converted frames through the outlet. startCapture() takes over a kept stream or
 * connects a new one, and from then on the picture, display and configuration belong to the
 * thread. New configurations reach it through thread_, which it empties between frames. After a
 * size change no frame goes out until such a configuration arrives. On destruction the stream goes
 * back to the keeper.
 */
#include "platform/linux/wayland/wayland_capture_stream.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "kit/dispatch/serial_queue.h"
#include "kit/log/log.h"
#include "platform/linux/capture/bgra_to_nv12.h"
#include "platform/linux/wayland/pipewire_frames.h"
#include "platform/linux/wayland/portal_session.h"
#include "platform/linux/wayland/stream_keeper.h"

namespace quorvel {

WaylandCaptureStream::WaylandCaptureStream(std::shared_ptr<PortalSession> session,
                                           std::shared_ptr<StreamKeeper> keeper, int pipeWireFd,
                                           std::uint32_t node, CaptureDisplay display,
                                           CaptureConfiguration configuration,
                                           std::shared_ptr<HostClock> clock,
                                           ScreenCapture::StopHandler onStop,
                                           ScreenCapture::DisplayChangeHandler onDisplayChange)
    : session_(std::move(session)),
      keeper_(std::move(keeper)),
      pipeWireFd_(pipeWireFd),
      node_(node),
      clock_(std::move(clock)),
      onStop_(std::move(onStop)),
      onDisplayChange_(std::move(onDisplayChange)),
      display_(display),
      configuration_(configuration),
      outlet_(configuration.queueDepth, clock_) {}

// The thread must stop first, since it uses frames_ without a lock. The descriptor is still held
// here only if startCapture() never took it.
WaylandCaptureStream::~WaylandCaptureStream() {
    thread_.stop();
    if (keeper_ && frames_) keeper_->keep(session_, node_, std::move(frames_));
    frames_.reset();
    if (pipeWireFd_ >= 0) close(pipeWireFd_);
}

void WaylandCaptureStream::addScreenOutput(SerialQueue& queue, VideoHandler handler) {
    outlet_.setHandler(queue, std::move(handler));
}

void WaylandCaptureStream::startCapture() {
    if (thread_.started()) return;
    // Timescale over value is the frame rate: 60 over 1 gives 60, and 30000 over 1001 rounds to
    // 30. Both are raised to at least 1 so that a zero neither divides nor yields no rate.
    const int fps =
        int(std::lround(double(std::max(1, configuration_.minimumFrameIntervalTimescale)) /
                        double(std::max<std::int64_t>(1, configuration_.minimumFrameIntervalValue))));
    // The member gives up the descriptor here, so the destructor cannot close it a second time.
    const int fd = std::exchange(pipeWireFd_, -1);
    if (keeper_) frames_ = keeper_->take(session_, node_);
    // A kept stream has its own connection, so the new descriptor is not needed.
    if (frames_)
        close(fd);
    else
        frames_ = std::make_unique<PipeWireFrames>(fd, node_, std::clamp(fps, 1, 240));
    thread_.start([this] { run(); });
}

void WaylandCaptureStream::updateConfiguration(const CaptureConfiguration& configuration,
                                               Completion completion) {
    // The configuration is only handed over; the completion runs at once on the caller's thread,
    // maybe before the capture thread has applied it.
    thread_.hand(configuration);
    if (completion) completion(std::nullopt);
}

void WaylandCaptureStream::stopCapture(Completion completion) {
    // frames_ stays in place after the stop, so that the destructor can still give the stream to
    // the keeper.
    thread_.stop();
    if (completion) completion(std::nullopt);
}

WaylandCaptureStream::Grab WaylandCaptureStream::convertAndDeliver() {
    const int sourceWidth = frames_->width(), sourceHeight = frames_->height();
    // Without a configured size the source's is used, rounded down to even because NV12 halves the
    // chroma in both directions: 1367 becomes 1366.
    const int width = configuration_.width > 0 ? configuration_.width : sourceWidth & ~1;
    const int height = configuration_.height > 0 ? configuration_.height : sourceHeight & ~1;
    auto slot = outlet_.reserve(width, height);
    // With no free slot nothing is converted, and run() lets the pacer choose when to try again.
    if (!slot) return Grab::busy;
    outlet_.deliver(std::move(*slot), frames_->picture().data(), frames_->stride(), sourceWidth,
                    sourceHeight);
    return Grab::delivered;
}

// Takes over only the output size and the cursor setting; the frame interval stays the one run()
// worked out before its loop.
void WaylandCaptureStream::applyPendingConfiguration() {
    const auto pending = thread_.take();
    if (!pending) return;
    configuration_.width = pending->width;
    configuration_.height = pending->height;
    configuration_.showsCursor = pending->showsCursor;
    pictureWidth_ = frames_->width();
    pictureHeight_ = frames_->height();
    // Lets frames go out again after a size change.
    waitingForSize_ = false;
}

void WaylandCaptureStream::endWith(const std::string& reason) {
    thread_.finish();
    log(LogLevel::info, "capture", "screen capture ended: " + reason);
    const auto onStop = onStop_;
    if (onStop) onStop(reason);
}

void WaylandCaptureStream::run() {
    using Clock = FramePacer::Clock;
    const auto interval = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(double(configuration_.minimumFrameIntervalValue) /
                                      double(std::max(1, configuration_.minimumFrameIntervalTimescale))));
    FramePacer pacer(interval);
    Clock::time_point nextSessionCheck = Clock::now() + std::chrono::seconds(1);
    while (thread_.running()) {
        // Reads what PipeWire has before anything below looks at the picture, its size or the end
        // of the stream.
        frames_->dispatch();
        if (const auto& ended = frames_->ended()) {
            endWith(*ended);
            return;
        }
        // The portal session is asked once a second rather than on every pass, because isOpen()
        // takes the session's lock and reads the bus.
        if (Clock::now() >= nextSessionCheck) {
            nextSessionCheck = Clock::now() + std::chrono::seconds(1);
            if (session_ && !session_->isOpen()) {
                endWith("Screen sharing was stopped on the computer.");
                return;
            }
        }
        // The first picture sets the size that later ones are compared with, so it is not reported
        // as a change.
        if (frames_->hasPicture() && pictureWidth_ == 0) {
            pictureWidth_ = frames_->width();
            pictureHeight_ = frames_->height();
        }
        // The monitor changed its size (or scale): the stream's buffers follow it.
        if (frames_->hasPicture() && !waitingForSize_ &&
            (frames_->width() != pictureWidth_ || frames_->height() != pictureHeight_)) {
            // Bounds are in points: a 3840x2160 buffer at scale 2 gives 1920x1080. A scale that is
            // not positive counts as 1.
            const double scale = display_.pointPixelScale > 0 ? display_.pointPixelScale : 1.0;
            display_.bounds.width = frames_->width() / scale;
            display_.bounds.height = frames_->height() / scale;
            // Set before the handler runs, so the change is reported once and not again on each
            // pass.
            waitingForSize_ = true;
            if (onDisplayChange_) onDisplayChange_(display_);
        }
        if (thread_.hasHanded()) {
            // A still screen sends no new buffer, so the pacer is told of a change to get the
            // current picture converted for the new configuration.
            applyPendingConfiguration();
            pacer.changed();
        }
        if (frames_->takeChanged()) pacer.changed();

        // This wait holds while there is no picture or a new size is awaited; otherwise the pacer
        // sets it.
        Clock::duration wait = interval;
        if (!waitingForSize_ && frames_->hasPicture()) {
            const auto now = Clock::now();
            const FramePacer::Decision decision = pacer.decide(now);
            wait = decision.sleep;
            if (decision.step == FramePacer::Step::idle) outlet_.postIdle();
            if (decision.step == FramePacer::Step::grab)
                wait = convertAndDeliver() == Grab::delivered ? pacer.delivered(now) : pacer.busy();
        }
        // Wakes for stream data or after the wait, whichever comes first.
        thread_.waitFor(frames_->fd(), wait);
    }
}

}  // namespace quorvel
