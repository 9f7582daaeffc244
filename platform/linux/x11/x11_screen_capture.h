#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kit/dispatch/clocks.h"
#include "platform/linux/x11/x11_damage.h"
#include "platform/linux/x11/x11_display.h"
#include "platform/screen_capture.h"

namespace quorvel {

// Screen capture on an X11 display. Each RandR monitor is a display, named after the
// product name in its EDID (else its output name), with an id derived from the output
// name so that it stays the same across restarts; the RandR primary is the main
// display. Bounds are in global display space: root coordinates relative to the
// primary's top-left, one point per pixel. Each stream is an X11CaptureStream.
class X11ScreenCapture final : public ScreenCapture {
public:
    // `displayName` empty means $DISPLAY. Frames are stamped with `hostClock`.
    explicit X11ScreenCapture(std::string displayName = {},
                              std::shared_ptr<HostClock> hostClock = HostClock::system());
    ~X11ScreenCapture() override;

    std::vector<CaptureDisplay> shareableDisplays() override;
    std::uint32_t mainDisplayID() override;
    std::optional<std::string> screenName(std::uint32_t displayID) override;
    CaptureRect displayBounds(std::uint32_t displayID) override;
    std::unique_ptr<CaptureStream> makeStream(const CaptureDisplay& display,
                                              const CaptureConfiguration& configuration, StopHandler onStop,
                                              DisplayChangeHandler onDisplayChange) override;

private:
    struct Entry {
        CaptureDisplay display;
        std::string name;
        X11Rect root;
    };
    // Lists the monitors now; throws CaptureError without a display. Needs lock_.
    std::vector<Entry> list();

    std::string displayName_;
    std::shared_ptr<HostClock> hostClock_;
    std::mutex lock_;
    x11::DisplayHandle display_;  // opened on first use, under lock_
};

}  // namespace quorvel
