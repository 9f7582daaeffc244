#pragma once

// What the server needs of a screen stream for one phone: the running capture of one
// display with its sound, the encoder's rate and keyframe controls, and what it
// captures. ScreenStreamerAdapter puts ScreenStreamer behind it; tests use a fake.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kit/wire/bytes.h"
#include "kit/wire/payloads.h"
#include "kit/wire/video_packet.h"
#include "platform/display_geometry.h"

namespace quorvel {

class ServerStreamer {
public:
    // Called on the streamer's threads; each re-submits its work to the server's queue.
    struct Callbacks {
        std::function<void(VideoPacket)> onPacket;               // one encoded frame
        std::function<void(Data)> onAudio;                       // one audio packet payload
        std::function<void(std::optional<std::string>)> onStop;  // the platform ended capture
        // The captured display changed its size: what it shows now and its bounds.
        std::function<void(DisplayInfo, DisplayRect)> onDisplayChange;
    };

    virtual ~ServerStreamer() = default;

    // Starts capturing `displayID` (the streamer's default choice when none) and returns
    // what it captures. Blocks until capture has started: call it from a task. Throws an
    // exception whose what() is a readable cause when capture cannot start.
    virtual DisplayInfo start(std::optional<std::uint32_t> displayID) = 0;

    // Each may be called from any thread and returns at once.
    virtual void setAudio(bool enabled) = 0;
    virtual void setBitrateScale(double scale) = 0;
    virtual void requestKeyframe() = 0;
    virtual void stop() = 0;

    // What the running capture shows; none before start() has returned, or once the
    // capture has ended.
    virtual std::optional<DisplayInfo> display() const = 0;
    // From a successful start() until stop() or the platform's end of the capture.
    virtual bool isRunning() const = 0;
    // The captured display in global display space.
    virtual DisplayRect displayBounds() const = 0;
};

// Makes an idle streamer that reports through `callbacks`.
using StreamerFactory = std::function<std::shared_ptr<ServerStreamer>(ServerStreamer::Callbacks callbacks)>;

}  // namespace quorvel
