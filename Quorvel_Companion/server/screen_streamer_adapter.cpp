/*
 * Builds ScreenStreamer objects for the server and translates between the two sides' types. The
 * factory binds the capture services once; each call of the returned function wires the server's
 * callbacks into a new streamer and wraps it in an adapter. Rectangles are converted on the way
 * out, both in the display-change callback and in displayBounds.
 */
#include "Quorvel_Companion/server/screen_streamer_adapter.h"

namespace quorvel {

namespace {
DisplayRect displayRect(const CaptureRect& r) {
    return {r.x, r.y, r.width, r.height};
}
}  // namespace

StreamerFactory ScreenStreamerAdapter::factory(std::shared_ptr<ScreenCapture> capture,
                                               std::shared_ptr<AudioCapture> audio,
                                               std::shared_ptr<CompressionService> compression,
                                               std::shared_ptr<HostClock> hostClock) {
    return [capture, audio, compression,
            hostClock](ServerStreamer::Callbacks callbacks) -> std::shared_ptr<ServerStreamer> {
        auto streamer = ScreenStreamer::create(
            capture, audio, compression, hostClock,
            [onPacket = callbacks.onPacket](VideoPacket packet) { onPacket(std::move(packet)); },
            [onAudio = callbacks.onAudio](const Data& payload) { onAudio(payload); },
            [onStop = callbacks.onStop](const std::optional<std::string>& error) { onStop(error); },
            [onDisplayChange = callbacks.onDisplayChange](const DisplayInfo& display,
                                                          const CaptureRect& bounds) {
                // Only this callback may be left empty; the other three are called unchecked.
                if (onDisplayChange) onDisplayChange(display, displayRect(bounds));
            });
        return std::make_shared<ScreenStreamerAdapter>(std::move(streamer));
    };
}

DisplayInfo ScreenStreamerAdapter::start(std::optional<std::uint32_t> displayID) {
    // An exception passes through unchanged to startStream, which reports its text as a capture
    // failure.
    return streamer_->start(displayID);
}

DisplayRect ScreenStreamerAdapter::displayBounds() const {
    return displayRect(streamer_->displayBounds());
}

}  // namespace quorvel
