/*
 * Grabs one monitor's rectangle of the X root window on a separate thread and passes the pictures
 * to the outlet. startCapture() opens the connection on the caller's thread; from then on the loop
 * in run() works with x_, rect_ and configuration_ until the thread has ended. The loop looks
 * after the monitor, takes over a configuration that was handed in, drains damage and cursor
 * events, asks the pacer what is due, and then sleeps on the connection. A stop from outside joins
 * the thread before x_ is freed, while an end found by the loop itself goes out through endWith().
 */
#include "platform/linux/x11/x11_capture_stream.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "kit/dispatch/serial_queue.h"
#include "platform/linux/capture/bgra_to_nv12.h"
#include "platform/linux/display_id.h"
#include "platform/linux/x11/x11_cursor.h"
#include "platform/linux/x11/x11_display.h"
#include "platform/linux/x11/x11_monitors.h"
#include "platform/linux/x11/x11_shm_image.h"

namespace quorvel {

struct X11CaptureStream::X {
    // Declared first, so it closes last.
    x11::DisplayHandle display;
    Window root = 0;
    std::unique_ptr<X11ShmImage> image;
    std::unique_ptr<X11Damage> damage;
    std::unique_ptr<X11Cursor> cursor;
};

X11CaptureStream::X11CaptureStream(std::string displayName, std::uint32_t displayID, X11Rect rect,
                                   CaptureConfiguration configuration, std::shared_ptr<HostClock> clock,
                                   ScreenCapture::StopHandler onStop,
                                   ScreenCapture::DisplayChangeHandler onDisplayChange)
    : displayName_(std::move(displayName)),
      displayID_(displayID),
      clock_(std::move(clock)),
      onStop_(std::move(onStop)),
      onDisplayChange_(std::move(onDisplayChange)),
      rect_(rect),
      configuration_(configuration),
      outlet_(configuration.queueDepth, clock_) {}

X11CaptureStream::~X11CaptureStream() {
    stopThread();
}

void X11CaptureStream::addScreenOutput(SerialQueue& queue, VideoHandler handler) {
    outlet_.setHandler(queue, std::move(handler));
}

void X11CaptureStream::startCapture() {
    // A second start changes nothing; without this check openX() would replace x_ under the
    // running thread.
    if (thread_.started()) return;
    // Opened on the caller's thread, so that a CaptureError reaches the caller and no thread is
    // started.
    openX();
    thread_.start([this] { run(); });
}

void X11CaptureStream::updateConfiguration(const CaptureConfiguration& configuration, Completion completion) {
    // The configuration is only handed over here. The completion runs at once and does not mean
    // that frames already have the new size.
    thread_.hand(configuration);
    if (completion) completion(std::nullopt);
}

void X11CaptureStream::stopCapture(Completion completion) {
    stopThread();
    if (completion) completion(std::nullopt);
}

void X11CaptureStream::openX() {
    // Built in a local and moved into x_ last: when a later step throws, what was opened so far is
    // closed again and x_ stays as it was.
    auto x = std::make_unique<X>();
    x->display = x11::openDisplay(displayName_);
    if (!x->display) throw CaptureError("The X display cannot be opened.");
    Display* d = x->display.get();
    x->root = RootWindow(d, DefaultScreen(d));
    x->image = std::make_unique<X11ShmImage>(d, rect_.width, rect_.height);
    x->damage = std::make_unique<X11Damage>(d, x->root);
    x->cursor = std::make_unique<X11Cursor>(d, x->root);
    x_ = std::move(x);
}

void X11CaptureStream::stopThread() {
    // Joined: the display connection may go. Stopped from the capture thread's own stop
    // notice: the stream's end takes it.
    if (thread_.stop()) x_.reset();
}

X11CaptureStream::Grab X11CaptureStream::grabAndDeliver() {
    // Without a configured size the monitor's own is taken, rounded down to even because NV12
    // halves the chroma both ways: a width of 1367 becomes 1366.
    const int width = configuration_.width > 0 ? configuration_.width : rect_.width & ~1;
    const int height = configuration_.height > 0 ? configuration_.height : rect_.height & ~1;
    // A frame that waits behind one being encoded only adds latency: the picture is
    // grabbed when the queue can take it, so what gets encoded is the newest.
    auto slot = outlet_.reserve(width, height);
    if (!slot) return Grab::busy;
    X11ShmImage& image = *x_->image;
    // Only the corner is passed: the image was made with the width and height of rect_, and
    // followMonitor() keeps the two in step.
    if (!image.grab(x_->root, rect_.x, rect_.y)) return Grab::failed;
    if (configuration_.showsCursor) x_->cursor->draw(image.data(), image.stride(), rect_);
    outlet_.deliver(std::move(*slot), image.data(), image.stride(), rect_.width, rect_.height);
    return Grab::delivered;
}

std::optional<std::string> X11CaptureStream::followMonitor() {
    const auto monitors = x11::listMonitors(x_->display.get());
    for (const auto& m : monitors) {
        // The id comes from the output's name, so the monitor is recognised after it moved or
        // changed its place in the list.
        if (displayIdFor(m.outputName) != displayID_) continue;
        const X11Rect now{m.x, m.y, m.width, m.height};
        if (now == rect_) return std::nullopt;
        const bool resized = now.width != rect_.width || now.height != rect_.height;
        if (resized) {
            try {
                // Made before rect_ is changed, so a failure leaves rect_ and the old image
                // matching. The error text goes back to run() as the reason to end the stream.
                x_->image = std::make_unique<X11ShmImage>(x_->display.get(), now.width, now.height);
            } catch (const CaptureError& e) {
                return std::string(e.what());
            }
            waitingForSize_ = true;
        }
        rect_ = now;
        CaptureDisplay changed;
        changed.id = displayID_;
        const auto& primary = monitors.front();
        // Relative to the primary, so a coordinate can be negative: a monitor at x 0 beside a
        // primary at x 1920 gets -1920.
        changed.bounds = {double(m.x - primary.x), double(m.y - primary.y), double(m.width),
                          double(m.height)};
        changed.pointPixelScale = 1.0;
        // The handler may call updateConfiguration() right here: that only hands the size over,
        // and run() applies it after this returns, with waitingForSize_ already set.
        if (onDisplayChange_) onDisplayChange_(changed);
        return std::nullopt;
    }
    return "The display is no longer available.";
}

void X11CaptureStream::applyPendingConfiguration() {
    const auto pending = thread_.take();
    if (!pending) return;
    // Only these three fields are taken over. The frame interval was computed when run() began,
    // and the queue depth went to the outlet in the constructor.
    configuration_.width = pending->width;
    configuration_.height = pending->height;
    configuration_.showsCursor = pending->showsCursor;
    waitingForSize_ = false;
}

void X11CaptureStream::endWith(const std::string& reason) {
    // Comes before the notice, because the handler may stop or destroy the stream from this same
    // thread.
    thread_.finish();
    // A copy: the notice may end this stream, and with it onStop_.
    const auto onStop = onStop_;
    if (onStop) onStop(reason);
}

void X11CaptureStream::run() {
    using Clock = FramePacer::Clock;
    // Value over timescale in seconds: 1 over 60 gives about 16.7 ms. A timescale of 0 counts as
    // 1, which avoids a division by zero.
    const auto interval = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(double(configuration_.minimumFrameIntervalValue) /
                                      double(std::max(1, configuration_.minimumFrameIntervalTimescale))));
    FramePacer pacer(interval);
    Display* display = x_->display.get();
    Clock::time_point nextMonitorCheck = Clock::now() + std::chrono::seconds(1);
    while (thread_.running()) {
        if (Clock::now() >= nextMonitorCheck) {
            nextMonitorCheck = Clock::now() + std::chrono::seconds(1);
            if (auto gone = followMonitor()) {
                // The handler may have destroyed this object, so the loop returns without touching
                // a member again.
                endWith(*gone);
                return;
            }
            if (waitingForSize_) pacer.changed();
        }
        if (thread_.hasHanded()) {
            applyPendingConfiguration();
            pacer.changed();  // the first frame of the new size
        }
        bool cursorChanged = false;
        if (x_->damage->drainEvents(rect_, cursorChanged)) pacer.changed();
        if (cursorChanged) x_->cursor->markStale();
        if (x_->cursor->pointerChanged(rect_)) pacer.changed();

        const auto now = Clock::now();
        // This wait stands while no size has arrived for a resized monitor: nothing is grabbed,
        // but events and new configurations are still looked at once per frame interval.
        Clock::duration wait = interval;
        if (!waitingForSize_) {
            const FramePacer::Decision decision = pacer.decide(now);
            wait = decision.sleep;
            if (decision.step == FramePacer::Step::idle) outlet_.postIdle();
            if (decision.step == FramePacer::Step::grab) {
                switch (grabAndDeliver()) {
                    case Grab::delivered:
                        wait = pacer.delivered(now);
                        break;
                    case Grab::busy:
                        wait = pacer.busy();
                        break;
                    case Grab::failed: {
                        bool gone = false;
                        wait = pacer.failed(gone);
                        if (gone) {
                            endWith("The display is no longer available.");
                            return;
                        }
                        break;
                    }
                }
            }
        }
        // Xlib may have read events into its own queue while it waited for a reply. The socket
        // would not signal those again, so they are drained before the thread sleeps.
        if (XEventsQueued(display, QueuedAlready) > 0) continue;
        thread_.waitFor(ConnectionNumber(display), wait);
    }
}

}  // namespace quorvel
