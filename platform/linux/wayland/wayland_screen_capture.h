#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kit/dispatch/clocks.h"
#include "platform/linux/wayland/portal_session.h"
#include "platform/linux/wayland/wayland_outputs.h"
#include "platform/screen_capture.h"

namespace quorvel {

class PortalAccess;
class StreamKeeper;

// Screen capture on a Wayland session through the screen-sharing portal and PipeWire.
//
// Displays are the compositor's outputs (xdg-output), with the same ids as on X11:
// derived from the connector name ("DP-1"), so a display the phone chose in an X11
// session is found again where the names agree. Bounds are logical pixels relative to
// the main output's top-left corner (the output at the layout's origin); the point to
// pixel scale is the mode over the logical size. Once a portal session is open, only
// the monitors the user shared are offered: each portal stream is matched to the
// output at its position and size (a stream that matches none, or a portal that tells
// no position, gets an id from its position and size, or is taken as the only
// output). Each stream is a WaylandCaptureStream.
class WaylandScreenCapture final : public ScreenCapture {
public:
    WaylandScreenCapture(std::shared_ptr<PortalAccess> access, std::string waylandDisplay = {},
                         std::shared_ptr<HostClock> hostClock = HostClock::system());
    ~WaylandScreenCapture() override;

    std::vector<CaptureDisplay> shareableDisplays() override;
    std::uint32_t mainDisplayID() override;
    std::optional<std::string> screenName(std::uint32_t displayID) override;
    CaptureRect displayBounds(std::uint32_t displayID) override;
    // Opens the portal session when none is open (the desktop may ask the user).
    std::unique_ptr<CaptureStream> makeStream(const CaptureDisplay& display,
                                              const CaptureConfiguration& configuration, StopHandler onStop,
                                              DisplayChangeHandler onDisplayChange) override;

    struct Entry {
        CaptureDisplay display;
        std::string name;
        std::optional<PortalStream> stream;
    };
    // The displays from the outputs and, when a session is open, its streams.
    static std::vector<Entry> entriesFor(std::vector<wayland::Output> outputs,
                                         const std::vector<PortalStream>* streams);

private:
    std::vector<Entry> list();

    std::shared_ptr<PortalAccess> access_;
    std::string waylandDisplay_;
    std::shared_ptr<HostClock> hostClock_;
    std::shared_ptr<StreamKeeper> keeper_;
};

}  // namespace quorvel
