/*
 * Lets the server drive a ScreenStreamer through the ServerStreamer interface, so the server does
 * not depend on the concrete class. Calls are forwarded to the one wrapped object, and the adapter
 * adds no state or locking of its own. Start and displayBounds are defined in the source file, the
 * latter because it converts a rectangle.
 */
#pragma once

#include <memory>

#include "Quorvel_Companion/server/server_streamer.h"
#include "Quorvel_Companion/streaming/screen_streamer.h"

namespace quorvel {

// ScreenStreamer as the server's streamer.
class ScreenStreamerAdapter final : public ServerStreamer {
public:
    // The streamer must not be null, since the forwarding methods dereference it without a check.
    explicit ScreenStreamerAdapter(std::shared_ptr<ScreenStreamer> streamer)
        : streamer_(std::move(streamer)) {}

    // Streamers over these services, one per call.
    static StreamerFactory factory(std::shared_ptr<ScreenCapture> capture,
                                   std::shared_ptr<AudioCapture> audio,
                                   std::shared_ptr<CompressionService> compression,
                                   std::shared_ptr<HostClock> hostClock);

    DisplayInfo start(std::optional<std::uint32_t> displayID) override;
    void setAudio(bool enabled) override { streamer_->setAudio(enabled); }
    void setBitrateScale(double scale) override { streamer_->setBitrateScale(scale); }
    void requestKeyframe() override { streamer_->requestKeyframe(); }
    void stop() override { streamer_->stop(); }
    std::optional<DisplayInfo> display() const override { return streamer_->display(); }
    bool isRunning() const override { return streamer_->isRunning(); }
    DisplayRect displayBounds() const override;

    // Gives access to the concrete streamer behind the interface.
    const std::shared_ptr<ScreenStreamer>& streamer() const { return streamer_; }

private:
    std::shared_ptr<ScreenStreamer> streamer_;
};

}  // namespace quorvel
