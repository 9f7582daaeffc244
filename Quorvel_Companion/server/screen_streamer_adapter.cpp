#include "Quorvel_Companion/server/screen_streamer_adapter.h"

namespace quorvel {

StreamerFactory ScreenStreamerAdapter::factory(std::shared_ptr<ScreenCapture> capture,
                                               std::shared_ptr<CompressionService> compression,
                                               std::shared_ptr<HostClock> hostClock) {
    return [capture, compression,
            hostClock](ServerStreamer::Callbacks callbacks) -> std::shared_ptr<ServerStreamer> {
        auto streamer = ScreenStreamer::create(
            capture, compression, hostClock,
            [onPacket = callbacks.onPacket](const VideoPacket& packet) { onPacket(packet); },
            [onAudio = callbacks.onAudio](const Data& payload) { onAudio(payload); },
            [onStop = callbacks.onStop](const std::optional<std::string>& error) { onStop(error); });
        return std::make_shared<ScreenStreamerAdapter>(std::move(streamer));
    };
}

DisplayInfo ScreenStreamerAdapter::start(std::optional<std::uint32_t> displayID) {
    return streamer_->start(displayID);
}

DisplayRect ScreenStreamerAdapter::displayBounds() const {
    const CaptureRect r = streamer_->displayBounds();
    return {r.x, r.y, r.width, r.height};
}

}  // namespace quorvel
