#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/capture_sample.h"

namespace quorvel {

class SerialQueue;

// A failure of the capture service (no permission, no display server, a failed start).
class CaptureError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct CaptureRect {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const CaptureRect&) const = default;
};

// One display of the shareable content.
struct CaptureDisplay {
    std::uint32_t id = 0;
    CaptureRect bounds;            // global display space, points
    double pointPixelScale = 1.0;  // pixels per point of a filter for the whole display
    bool operator==(const CaptureDisplay&) const = default;
};

// The settings of one capture stream. Frames are always NV12 ("420v"); sound is a
// separate service (AudioCapture).
struct CaptureConfiguration {
    int width = 0;  // the delivered picture, even; the display is scaled to it
    int height = 0;
    std::int64_t minimumFrameIntervalValue = 1;  // 1/60 s
    std::int32_t minimumFrameIntervalTimescale = 60;
    int queueDepth = 5;  // buffers in flight at most
    bool showsCursor = true;
    bool operator==(const CaptureConfiguration&) const = default;
};

// A running or startable capture of one display.
class CaptureStream {
public:
    using VideoHandler = std::function<void(const VideoSample&)>;
    using Completion = std::function<void(std::optional<std::string> error)>;

    virtual ~CaptureStream() = default;

    // Screen samples are delivered on `queue`. The handler is kept until the stream is
    // destroyed; it should hold its target weakly.
    virtual void addScreenOutput(SerialQueue& queue, VideoHandler handler) = 0;

    // Starts capture and waits for it; throws CaptureError.
    virtual void startCapture() = 0;

    // Applies a changed configuration (a new picture size after the display changed
    // its size) to the running stream; frames of the new size follow.
    virtual void updateConfiguration(const CaptureConfiguration& configuration, Completion completion) = 0;

    virtual void stopCapture(Completion completion) = 0;
    // The display this stream captures when it is not the one asked for (the desktop
    // let the user pick the monitor to share); none when it is that one.
    virtual std::optional<CaptureDisplay> capturedDisplay() const { return std::nullopt; }
};

// The platform's screen-capture service.
class ScreenCapture {
public:
    // Called on a service thread when a running stream ends by itself, with the reason.
    using StopHandler = std::function<void(const std::string& error)>;
    // Called on a service thread when the captured display changed its size (or scale):
    // `display` is its new geometry. The stream delivers no frame until
    // updateConfiguration() gives it a picture size for the new geometry.
    using DisplayChangeHandler = std::function<void(const CaptureDisplay& display)>;

    virtual ~ScreenCapture() = default;

    // The displays that can be captured; throws CaptureError.
    virtual std::vector<CaptureDisplay> shareableDisplays() = 0;

    // The main display's id.
    virtual std::uint32_t mainDisplayID() = 0;

    // The localized name of the screen whose number is `displayID`, if there is one.
    virtual std::optional<std::string> screenName(std::uint32_t displayID) = 0;

    // The bounds of a display in global display space (points); all zero when unknown.
    virtual CaptureRect displayBounds(std::uint32_t displayID) = 0;

    // A stream for the whole `display`; throws CaptureError.
    virtual std::unique_ptr<CaptureStream> makeStream(const CaptureDisplay& display,
                                                      const CaptureConfiguration& configuration,
                                                      StopHandler onStop,
                                                      DisplayChangeHandler onDisplayChange) = 0;
};

}  // namespace quorvel
