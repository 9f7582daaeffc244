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
#include "platform/screen_capture.h"

namespace quorvel {

class PipeWireFrames;
class PortalSession;
class StreamKeeper;

// The capture of one monitor shared through the screen-sharing portal: a thread of
// its own reads the PipeWire stream (PipeWireFrames) and, when a buffer's damage
// changed the kept picture, converts it at the pace FramePacer sets into buffers of a
// PixelBufferPool: BGRA to BT.709 video-range NV12, scaled (libyuv) when the
// configured size differs, exactly as the X11 capture does. A still screen sends no
// buffer, so no frame goes out.
//
// When the stream's picture changes size the new geometry is reported through
// onDisplayChange and frames wait for updateConfiguration(); when the stream ends
// (the user stopped sharing, the compositor went away) onStop tells why.
class WaylandCaptureStream final : public CaptureStream {
public:
    // `session` keeps the portal session open while the stream runs; `pipeWireFd` is
    // taken over. `display` is the monitor in global display space. `keeper` (may be
    // null) hands over the PipeWire stream of an earlier capture of the node and takes
    // this one's when it stops, so the next capture starts with the current picture.
    WaylandCaptureStream(std::shared_ptr<PortalSession> session, std::shared_ptr<StreamKeeper> keeper,
                         int pipeWireFd, std::uint32_t node, CaptureDisplay display,
                         CaptureConfiguration configuration, std::shared_ptr<HostClock> clock,
                         ScreenCapture::StopHandler onStop,
                         ScreenCapture::DisplayChangeHandler onDisplayChange);
    ~WaylandCaptureStream() override;

    void addScreenOutput(SerialQueue& queue, VideoHandler handler) override;
    // Connects to the stream and starts the thread; throws CaptureError.
    void startCapture() override;
    void updateConfiguration(const CaptureConfiguration& configuration, Completion completion) override;
    void stopCapture(Completion completion) override;

private:
    void run();
    enum class Grab { delivered, busy };
    Grab convertAndDeliver();
    void applyPendingConfiguration();
    void endWith(const std::string& reason);

    const std::shared_ptr<PortalSession> session_;
    const std::shared_ptr<StreamKeeper> keeper_;
    int pipeWireFd_;
    const std::uint32_t node_;
    const std::shared_ptr<HostClock> clock_;
    const ScreenCapture::StopHandler onStop_;
    const ScreenCapture::DisplayChangeHandler onDisplayChange_;

    // Owned by the capture thread once it runs.
    CaptureDisplay display_;
    CaptureConfiguration configuration_;
    std::unique_ptr<PipeWireFrames> frames_;
    SampleOutlet outlet_;
    int pictureWidth_ = 0, pictureHeight_ = 0;  // the size the configuration was made for
    bool waitingForSize_ = false;

    // Also carries the configurations updateConfiguration() hands over.
    CaptureThread thread_;
};

}  // namespace quorvel
