#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/dispatch/clocks.h"
#include "platform/linux/capture/capture_thread.h"
#include "platform/linux/capture/frame_pacer.h"
#include "platform/linux/capture/sample_outlet.h"
#include "platform/linux/x11/x11_damage.h"
#include "platform/screen_capture.h"

namespace quorvel {

class X11Cursor;

// The capture of one RandR monitor: a thread of its own, with its own display
// connection, grabs the monitor's rectangle of the root window (X11ShmImage) when
// XDamage reports a change inside it or the pointer moved there (X11Damage,
// X11Cursor), at the pace FramePacer sets and into the buffers of a SampleOutlet,
// draws the cursor in, and converts BGRA to BT.709 video-range NV12, scaled down
// (libyuv) when the configured size is smaller.
//
// Once a second it looks at the monitor again: a monitor that moved is followed; one
// that changed its size is grabbed at the new size, reported through onDisplayChange,
// and frames wait until updateConfiguration() brings the picture size for it; a
// monitor that was removed ends the stream through onStop.
class X11CaptureStream final : public CaptureStream {
public:
    // `rect` is the monitor in root coordinates, `origin` the primary's top-left
    // (global display space starts there).
    X11CaptureStream(std::string displayName, std::uint32_t displayID, X11Rect rect,
                     CaptureConfiguration configuration, std::shared_ptr<HostClock> clock,
                     ScreenCapture::StopHandler onStop, ScreenCapture::DisplayChangeHandler onDisplayChange);
    ~X11CaptureStream() override;

    void addScreenOutput(SerialQueue& queue, VideoHandler handler) override;
    void startCapture() override;
    // Takes the new picture size (any thread); the capture thread applies it before its
    // next frame.
    void updateConfiguration(const CaptureConfiguration& configuration, Completion completion) override;
    void stopCapture(Completion completion) override;

private:
    struct X;  // the display connection and what lives on it

    void openX();
    void stopThread();
    void run();

    enum class Grab { delivered, busy, failed };
    Grab grabAndDeliver();
    // Looks at the monitor again; the reason the stream must end, if it must.
    std::optional<std::string> followMonitor();
    void applyPendingConfiguration();
    void endWith(const std::string& reason);

    const std::string displayName_;
    const std::uint32_t displayID_;
    const std::shared_ptr<HostClock> clock_;
    const ScreenCapture::StopHandler onStop_;
    const ScreenCapture::DisplayChangeHandler onDisplayChange_;

    // Owned by the capture thread once it runs.
    X11Rect rect_;
    CaptureConfiguration configuration_;
    std::unique_ptr<X> x_;
    SampleOutlet outlet_;          // its handler is set before the thread starts
    bool waitingForSize_ = false;  // the monitor changed its size; no size for it yet

    // Also carries the configurations updateConfiguration() hands over.
    CaptureThread thread_;
};

}  // namespace quorvel
