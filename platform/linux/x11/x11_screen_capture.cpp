#include "platform/linux/x11/x11_screen_capture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <libyuv/scale_argb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <thread>

#include "kit/dispatch/serial_queue.h"
#include "kit/log/log.h"
#include "platform/linux/x11/bgra_to_nv12.h"
#include "platform/linux/pulse/pulse_audio_capture.h"
#include "platform/linux/x11/x11_errors.h"
#include "platform/linux/x11/x11_monitors.h"

namespace quorvel {
namespace {

class X11CaptureStream final : public CaptureStream {
public:
    X11CaptureStream(std::string displayName, std::uint32_t displayID, X11ScreenCapture::RootRect rect,
                     CaptureConfiguration configuration, std::shared_ptr<HostClock> clock,
                     ScreenCapture::StopHandler onStop)
        : displayName_(std::move(displayName)),
          displayID_(displayID),
          rect_(rect),
          configuration_(configuration),
          clock_(std::move(clock)),
          onStop_(std::move(onStop)) {}

    ~X11CaptureStream() override {
        stopThread();
        releaseX();
    }

    void addScreenOutput(SerialQueue& queue, VideoHandler handler) override {
        videoQueue_ = &queue;
        video_ = std::move(handler);
    }
    void addAudioOutput(SerialQueue& queue, AudioHandler handler) override {
        audioQueue_ = &queue;
        audio_ = std::move(handler);
    }

    void startCapture() override {
        if (thread_.joinable()) return;
        openX();
        if (configuration_.capturesAudio) {
            if (auto error = startAudio()) log(LogLevel::error, "capture", "Audio capture failed: " + *error);
        }
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        running_ = true;
        thread_ = std::thread([this] { run(); });
    }

    void updateConfiguration(const CaptureConfiguration& configuration, Completion completion) override {
        std::optional<std::string> error;
        {
            std::lock_guard lock(audioLock_);
            configuration_.capturesAudio = configuration.capturesAudio;
            if (configuration.capturesAudio && !audioCapture_.running()) {
                error = startAudioLocked();
            } else if (!configuration.capturesAudio) {
                audioCapture_.stop();
            }
        }
        if (completion) completion(error);
    }

    void stopCapture(Completion completion) override {
        stopThread();
        {
            std::lock_guard lock(audioLock_);
            audioCapture_.stop();
        }
        if (completion) completion(std::nullopt);
    }

private:
    using Clock = std::chrono::steady_clock;

    std::optional<std::string> startAudio() {
        std::lock_guard lock(audioLock_);
        return startAudioLocked();
    }

    std::optional<std::string> startAudioLocked() {
        if (!audioQueue_ || !audio_) return std::nullopt;
        SerialQueue* queue = audioQueue_;
        AudioHandler handler = audio_;
        return audioCapture_.start([queue, handler](const AudioSample& sample) {
            queue->async([handler, sample] { handler(sample); });
        });
    }

    void openX() {
        display_ = XOpenDisplay(displayName_.empty() ? nullptr : displayName_.c_str());
        if (!display_) throw CaptureError("The X display cannot be opened.");
        x11::installNonFatalErrorHandler();
        int major = 0, minor = 0;
        Bool pixmaps = False;
        if (!XShmQueryVersion(display_, &major, &minor, &pixmaps)) {
            releaseX();
            throw CaptureError("The X server does not share images (MIT-SHM).");
        }
        int error = 0;
        if (!XDamageQueryExtension(display_, &damageEvent_, &error) ||
            !XFixesQueryExtension(display_, &fixesEvent_, &error)) {
            releaseX();
            throw CaptureError("The X server lacks the DAMAGE or XFIXES extension.");
        }
        const int screen = DefaultScreen(display_);
        root_ = RootWindow(display_, screen);
        image_ = XShmCreateImage(display_, DefaultVisual(display_, screen),
                                 unsigned(DefaultDepth(display_, screen)), ZPixmap, nullptr, &shm_,
                                 unsigned(rect_.width), unsigned(rect_.height));
        if (!image_ || image_->bits_per_pixel != 32) {
            releaseX();
            throw CaptureError("The X screen is not a 32-bit true-colour screen.");
        }
        shm_.shmid = shmget(IPC_PRIVATE, std::size_t(image_->bytes_per_line) * std::size_t(image_->height),
                            IPC_CREAT | 0600);
        if (shm_.shmid < 0) {
            releaseX();
            throw CaptureError("Shared memory for the screen image is not available.");
        }
        shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
        shm_.readOnly = False;
        const bool attached = shm_.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(display_, &shm_);
        XSync(display_, False);
        shmctl(shm_.shmid, IPC_RMID, nullptr);  // freed once both sides detach
        if (!attached) {
            releaseX();
            throw CaptureError("The X server cannot attach the screen image.");
        }
        shmAttached_ = true;
        damage_ = XDamageCreate(display_, root_, XDamageReportNonEmpty);
        region_ = XFixesCreateRegion(display_, nullptr, 0);
        XFixesSelectCursorInput(display_, root_, XFixesDisplayCursorNotifyMask);
        XSync(display_, False);
    }

    void releaseX() {
        if (!display_) return;
        if (damage_) XDamageDestroy(display_, damage_);
        if (region_) XFixesDestroyRegion(display_, region_);
        if (shmAttached_) XShmDetach(display_, &shm_);
        if (image_) {
            image_->data = nullptr;
            XDestroyImage(image_);
        }
        if (shm_.shmaddr && shm_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm_.shmaddr);
        XCloseDisplay(display_);
        display_ = nullptr;
        image_ = nullptr;
    }

    void stopThread() {
        if (!thread_.joinable()) return;
        running_ = false;
        const std::uint64_t one = 1;
        [[maybe_unused]] auto ignored = write(wake_, &one, sizeof one);
        if (thread_.get_id() == std::this_thread::get_id()) {
            // Released from the capture thread's own stop notice: it is on its way out.
            thread_.detach();
            close(wake_);
            wake_ = -1;
            return;
        }
        thread_.join();
        close(wake_);
        wake_ = -1;
    }

    // Reads the pending X events; true when something inside the rectangle changed.
    bool drainEvents() {
        bool damaged = false, changed = false;
        while (XPending(display_)) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == damageEvent_ + XDamageNotify) damaged = true;
            if (event.type == fixesEvent_ + XFixesCursorNotify) cursorStale_ = true;
        }
        if (damaged) {
            XDamageSubtract(display_, damage_, None, region_);
            int count = 0;
            XRectangle* rects = XFixesFetchRegion(display_, region_, &count);
            for (int i = 0; i < count && !changed; ++i) {
                const XRectangle& r = rects[i];
                changed = r.x < rect_.x + rect_.width && r.x + r.width > rect_.x &&
                          r.y < rect_.y + rect_.height && r.y + r.height > rect_.y;
            }
            if (rects) XFree(rects);
        }
        return changed;
    }

    // True when the pointer moved (or its image changed) where it shows in the frame.
    bool pointerChanged() {
        Window rootReturn, child;
        int x = 0, y = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        if (!XQueryPointer(display_, root_, &rootReturn, &child, &x, &y, &wx, &wy, &mask)) return false;
        const bool moved = x != pointerX_ || y != pointerY_;
        const bool wasInside = inside(pointerX_, pointerY_);
        pointerX_ = x;
        pointerY_ = y;
        const bool isInside = inside(x, y);
        return (moved && (isInside || wasInside)) || (cursorStale_ && isInside);
    }

    bool inside(int x, int y) const {
        // Margin: a cursor image can reach into the rectangle from just outside it.
        constexpr int margin = 64;
        return x >= rect_.x - margin && x < rect_.x + rect_.width + margin && y >= rect_.y - margin &&
               y < rect_.y + rect_.height + margin;
    }

    void refreshCursor() {
        cursorStale_ = false;
        XFixesCursorImage* image = XFixesGetCursorImage(display_);
        if (!image) {
            cursor_.clear();
            return;
        }
        cursorW_ = image->width;
        cursorH_ = image->height;
        cursorHotX_ = image->xhot;
        cursorHotY_ = image->yhot;
        cursor_.resize(std::size_t(cursorW_) * std::size_t(cursorH_));
        // XFixes hands out premultiplied ARGB, one pixel per unsigned long.
        for (std::size_t i = 0; i < cursor_.size(); ++i) cursor_[i] = std::uint32_t(image->pixels[i]);
        XFree(image);
    }

    void drawCursor() {
        if (configuration_.showsCursor == false || cursor_.empty()) return;
        const int left = pointerX_ - cursorHotX_ - rect_.x;
        const int top = pointerY_ - cursorHotY_ - rect_.y;
        for (int cy = 0; cy < cursorH_; ++cy) {
            const int y = top + cy;
            if (y < 0 || y >= rect_.height) continue;
            auto* row =
                reinterpret_cast<std::uint8_t*>(image_->data) + std::ptrdiff_t(y) * image_->bytes_per_line;
            for (int cx = 0; cx < cursorW_; ++cx) {
                const int x = left + cx;
                if (x < 0 || x >= rect_.width) continue;
                const std::uint32_t p = cursor_[std::size_t(cy) * std::size_t(cursorW_) + std::size_t(cx)];
                const unsigned a = p >> 24;
                if (a == 0) continue;
                std::uint8_t* d = row + 4 * x;
                for (int c = 0; c < 3; ++c) {
                    const unsigned s = (p >> (8 * c)) & 0xFF;
                    d[c] = std::uint8_t(std::min(255u, s + (d[c] * (255 - a) + 127) / 255));
                }
            }
        }
    }

    std::shared_ptr<PixelBuffer> freeBuffer(int width, int height) {
        for (auto& b : pool_) {
            if (b.use_count() == 1 && b->width == width && b->height == height) {
                // The last other owner let go on another thread; see its reads before writing.
                std::atomic_thread_fence(std::memory_order_acquire);
                return b;
            }
        }
        if (int(pool_.size()) < std::max(1, configuration_.queueDepth)) {
            pool_.push_back(std::make_shared<PixelBuffer>(width, height));
            return pool_.back();
        }
        return nullptr;  // every buffer is still in flight: this frame waits
    }

    enum class Grab { delivered, busy, failed };

    Grab grabAndDeliver() {
        int width = configuration_.width > 0 ? configuration_.width : rect_.width & ~1;
        int height = configuration_.height > 0 ? configuration_.height : rect_.height & ~1;
        // A frame that waits behind one being encoded only adds latency: the picture is
        // grabbed when the queue can take it, so what gets encoded is the newest.
        if (pending_->load() >= kMaxPending) return Grab::busy;
        auto buffer = freeBuffer(width, height);
        if (!buffer) return Grab::busy;
        const std::uint64_t captured = clock_->nowMicros();
        if (!XShmGetImage(display_, root_, image_, rect_.x, rect_.y, AllPlanes)) return Grab::failed;
        if (cursorStale_) refreshCursor();
        drawCursor();

        const auto* src = reinterpret_cast<const std::uint8_t*>(image_->data);
        int stride = image_->bytes_per_line;
        // Within a pixel of the rectangle (the even-size rounding) the picture is cropped;
        // a smaller configured size is scaled.
        if (rect_.width - width > 1 || rect_.height - height > 1) {
            scaled_.resize(std::size_t(width) * std::size_t(height) * 4);
            libyuv::ARGBScale(src, stride, rect_.width, rect_.height, scaled_.data(), width * 4, width,
                              height, libyuv::kFilterBilinear);
            src = scaled_.data();
            stride = width * 4;
        }
        bgraToNv12Bt709(src, stride, buffer->luma.data(), buffer->lumaStride, buffer->chroma.data(),
                        buffer->chromaStride, width, height);

        VideoSample sample;
        sample.frameStatus = std::int64_t(FrameStatus::complete);
        sample.imageBuffer = buffer;
        sample.presentationTime = MediaTime::micros(captured);
        post(std::move(sample));
        return Grab::delivered;
    }

    void post(VideoSample sample) {
        if (!videoQueue_ || !video_) return;
        pending_->fetch_add(1);
        videoQueue_->async([handler = video_, pending = pending_, sample = std::move(sample)] {
            handler(sample);
            pending->fetch_sub(1);
        });
    }

    void postIdle() {
        VideoSample sample;
        sample.frameStatus = std::int64_t(FrameStatus::idle);
        sample.presentationTime = MediaTime::micros(clock_->nowMicros());
        post(std::move(sample));
    }

    // Why the captured monitor can no longer be captured, if it cannot: it was removed or
    // changed size. A monitor that only moved is followed.
    std::optional<std::string> monitorGone() {
        for (const auto& m : x11::listMonitors(display_)) {
            if (x11::displayIdFor(m.outputName) != displayID_) continue;
            if (m.width != rect_.width || m.height != rect_.height) return "The display changed its size.";
            rect_.x = m.x;
            rect_.y = m.y;
            return std::nullopt;
        }
        return "The display is no longer available.";
    }

    void endWith(const std::string& reason) {
        running_ = false;
        // A copy: the notice may end this stream, and with it onStop_.
        const auto onStop = onStop_;
        if (onStop) onStop(reason);
    }

    void run() {
        const auto interval = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(double(configuration_.minimumFrameIntervalValue) /
                                          double(std::max(1, configuration_.minimumFrameIntervalTimescale))));
        Clock::time_point nextAllowed = Clock::now();
        bool dirty = true;  // the first frame is always complete
        bool active = false;
        int failures = 0;
        refreshCursor();
        Clock::time_point nextMonitorCheck = Clock::now() + std::chrono::seconds(1);
        while (running_) {
            if (Clock::now() >= nextMonitorCheck) {
                nextMonitorCheck = Clock::now() + std::chrono::seconds(1);
                if (auto gone = monitorGone()) {
                    endWith(*gone);
                    return;
                }
            }
            dirty |= drainEvents();
            dirty |= pointerChanged();
            const auto now = Clock::now();
            Clock::duration wait = interval;
            if (dirty && now >= nextAllowed) {
                switch (grabAndDeliver()) {
                    case Grab::delivered:
                        dirty = false;
                        active = true;
                        failures = 0;
                        nextAllowed = now + interval;
                        break;
                    case Grab::busy:
                        wait = std::chrono::milliseconds(2);
                        break;
                    case Grab::failed:
                        if (++failures >= 30) {
                            endWith("The display is no longer available.");
                            return;
                        }
                        wait = interval;
                        break;
                }
            } else if (dirty) {
                wait = nextAllowed - now;
            } else if (active && now >= nextAllowed) {
                postIdle();
                active = false;
            }
            if (XEventsQueued(display_, QueuedAlready) > 0) continue;
            pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_, POLLIN, 0}};
            const auto ns =
                std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count());
            const timespec timeout{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
            ppoll(fds, 2, &timeout, nullptr);
        }
    }

    std::string displayName_;
    std::uint32_t displayID_;
    X11ScreenCapture::RootRect rect_;
    CaptureConfiguration configuration_;
    std::shared_ptr<HostClock> clock_;
    ScreenCapture::StopHandler onStop_;

    SerialQueue* videoQueue_ = nullptr;
    SerialQueue* audioQueue_ = nullptr;
    VideoHandler video_;
    AudioHandler audio_;

    std::mutex audioLock_;
    PulseAudioCapture audioCapture_;

    // Owned by the capture thread once it runs.
    Display* display_ = nullptr;
    Window root_ = 0;
    XImage* image_ = nullptr;
    XShmSegmentInfo shm_{};
    bool shmAttached_ = false;
    int damageEvent_ = 0, fixesEvent_ = 0;
    Damage damage_ = 0;
    XserverRegion region_ = 0;
    bool cursorStale_ = true;
    std::vector<std::uint32_t> cursor_;
    int cursorW_ = 0, cursorH_ = 0, cursorHotX_ = 0, cursorHotY_ = 0;
    int pointerX_ = INT_MIN / 2, pointerY_ = INT_MIN / 2;
    std::vector<std::shared_ptr<PixelBuffer>> pool_;
    std::vector<std::uint8_t> scaled_;

    // Frames handed to the video queue and not yet through its handler (the encoder).
    static constexpr int kMaxPending = 2;
    std::shared_ptr<std::atomic<int>> pending_ = std::make_shared<std::atomic<int>>(0);

    std::atomic<bool> running_{false};
    int wake_ = -1;
    std::thread thread_;
};

}  // namespace

X11ScreenCapture::X11ScreenCapture(std::string displayName, std::shared_ptr<HostClock> hostClock)
    : displayName_(std::move(displayName)),
      hostClock_(hostClock ? std::move(hostClock) : HostClock::system()) {}

X11ScreenCapture::~X11ScreenCapture() {
    if (display_) XCloseDisplay(display_);
}

std::vector<X11ScreenCapture::Entry> X11ScreenCapture::list() {
    if (!display_) {
        display_ = XOpenDisplay(displayName_.empty() ? nullptr : displayName_.c_str());
        if (!display_) throw CaptureError("The X display cannot be opened.");
        x11::installNonFatalErrorHandler();
    }
    const auto monitors = x11::listMonitors(display_);
    std::vector<Entry> entries;
    const int originX = monitors.empty() ? 0 : monitors.front().x;
    const int originY = monitors.empty() ? 0 : monitors.front().y;
    for (const auto& m : monitors) {
        Entry e;
        e.display.id = x11::displayIdFor(m.outputName);
        e.display.bounds = {double(m.x - originX), double(m.y - originY), double(m.width), double(m.height)};
        e.display.pointPixelScale = 1.0;
        e.name = m.productName.empty() ? m.outputName : m.productName;
        e.root = {m.x, m.y, m.width, m.height};
        entries.push_back(std::move(e));
    }
    return entries;
}

std::vector<CaptureDisplay> X11ScreenCapture::shareableDisplays() {
    std::lock_guard lock(lock_);
    std::vector<CaptureDisplay> out;
    for (const auto& e : list()) out.push_back(e.display);
    return out;
}

std::uint32_t X11ScreenCapture::mainDisplayID() {
    std::lock_guard lock(lock_);
    try {
        const auto entries = list();
        return entries.empty() ? 0 : entries.front().display.id;
    } catch (const CaptureError&) {
        return 0;
    }
}

std::optional<std::string> X11ScreenCapture::screenName(std::uint32_t displayID) {
    std::lock_guard lock(lock_);
    try {
        for (const auto& e : list()) {
            if (e.display.id == displayID && !e.name.empty()) return e.name;
        }
    } catch (const CaptureError&) {
    }
    return std::nullopt;
}

CaptureRect X11ScreenCapture::displayBounds(std::uint32_t displayID) {
    std::lock_guard lock(lock_);
    try {
        for (const auto& e : list()) {
            if (e.display.id == displayID) return e.display.bounds;
        }
    } catch (const CaptureError&) {
    }
    return {};
}

std::unique_ptr<CaptureStream> X11ScreenCapture::makeStream(const CaptureDisplay& display,
                                                            const CaptureConfiguration& configuration,
                                                            StopHandler onStop) {
    RootRect rect;
    bool found = false;
    {
        std::lock_guard lock(lock_);
        for (const auto& e : list()) {
            if (e.display.id == display.id) {
                rect = e.root;
                found = true;
            }
        }
    }
    if (!found) throw CaptureError("The display is no longer available.");
    return std::make_unique<X11CaptureStream>(displayName_, display.id, rect, configuration, hostClock_,
                                              std::move(onStop));
}

}  // namespace quorvel
