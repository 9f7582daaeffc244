/*
 * Presents the X server's monitors as capture displays and creates streams for them. Each public
 * query takes lock_ and calls list(), which opens the connection on first use and reads the
 * monitors afresh, so answers follow the current layout. shareableDisplays() and makeStream() let
 * CaptureError reach the caller, while the other lookups turn it into a fallback result.
 */
#include "platform/linux/x11/x11_screen_capture.h"

#include <X11/Xlib.h>

#include "platform/linux/display_id.h"
#include "platform/linux/x11/x11_capture_stream.h"
#include "platform/linux/x11/x11_display.h"
#include "platform/linux/x11/x11_monitors.h"

namespace quorvel {

// A null `hostClock` is replaced by the system clock.
X11ScreenCapture::X11ScreenCapture(std::string displayName, std::shared_ptr<HostClock> hostClock)
    : displayName_(std::move(displayName)),
      hostClock_(hostClock ? std::move(hostClock) : HostClock::system()) {}

X11ScreenCapture::~X11ScreenCapture() = default;

std::vector<X11ScreenCapture::Entry> X11ScreenCapture::list() {
    // A failed open leaves display_ empty, so the next call tries again.
    if (!display_) {
        display_ = x11::openDisplay(displayName_);
        if (!display_) throw CaptureError("The X display cannot be opened.");
    }
    const auto monitors = x11::listMonitors(display_.get());
    std::vector<Entry> entries;
    // The first monitor's corner is the zero point: with it at root (1920, 0), a monitor at root
    // (0, 0) gets bounds starting at x -1920. `root` keeps the unshifted position, which is what a
    // stream is given.
    const int originX = monitors.empty() ? 0 : monitors.front().x;
    const int originY = monitors.empty() ? 0 : monitors.front().y;
    for (const auto& m : monitors) {
        Entry e;
        e.display.id = displayIdFor(m.outputName);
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
        // 0 is returned both for an empty list and for a display that cannot be opened.
        return entries.empty() ? 0 : entries.front().display.id;
    } catch (const CaptureError&) {
        return 0;
    }
}

std::optional<std::string> X11ScreenCapture::screenName(std::uint32_t displayID) {
    std::lock_guard lock(lock_);
    try {
        for (const auto& e : list()) {
            // An entry with an empty name is passed over, so the caller gets no name rather than
            // an empty one.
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
                                                            StopHandler onStop,
                                                            DisplayChangeHandler onDisplayChange) {
    X11Rect rect;
    bool found = false;
    {
        // The lock covers only the lookup. The rectangle is copied out, and the stream is built
        // after the release from displayName_, not from the shared connection.
        std::lock_guard lock(lock_);
        for (const auto& e : list()) {
            if (e.display.id == display.id) {
                rect = e.root;
                found = true;
            }
        }
    }
    // The caller's `display` may come from an older listing; an output that has gone since then
    // matches no id.
    if (!found) throw CaptureError("The display is no longer available.");
    return std::make_unique<X11CaptureStream>(displayName_, display.id, rect, configuration, hostClock_,
                                              std::move(onStop), std::move(onDisplayChange));
}

}  // namespace quorvel
