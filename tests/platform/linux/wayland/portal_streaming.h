#pragma once

// For the tests that stream a Wayland session's screen through its portal: the
// portal access they open, what the streamer sends, and the streamer that sends it.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Quorvel_Companion/streaming/screen_streamer.h"
#include "platform/linux/wayland/portal_access.h"
#include "platform/linux/x264/x264_compression_service.h"
#include "tests/support/packet_recorder.h"

namespace quorvel::test {

// Portal access in this session, waiting at most `responseTimeout` for each of the
// portal's answers.
inline std::shared_ptr<PortalAccess> portalAccess(
    std::shared_ptr<UserDefaults> defaults, bool remoteDesktop,
    std::chrono::milliseconds responseTimeout = std::chrono::seconds(10)) {
    PortalSession::Options options;
    options.responseTimeout = responseTimeout;
    return std::make_shared<PortalAccess>(std::move(defaults), remoteDesktop, options);
}

// A streamer of `capture` through x264 (no sound) that hands each packet to
// `recorder`, which must outlive it.
inline std::shared_ptr<ScreenStreamer> recordingStreamer(
    std::shared_ptr<ScreenCapture> capture, PacketRecorder& recorder,
    ScreenStreamer::StopHandler onStop = [](const std::optional<std::string>&) {},
    ScreenStreamer::DisplayChangeHandler onDisplayChange = nullptr) {
    return ScreenStreamer::create(
        std::move(capture), nullptr, std::make_shared<X264CompressionService>(), nullptr,
        [&recorder](VideoPacket p) { recorder.add(std::move(p)); }, nullptr, std::move(onStop),
        std::move(onDisplayChange));
}

// Asks `streamer` for a keyframe and takes it with the encoder's refinements of it,
// once no packet came for 700 ms; none when nothing came within 5 s.
inline std::vector<VideoPacket> requestedKeyframe(ScreenStreamer& streamer, PacketRecorder& recorder) {
    using namespace std::chrono_literals;
    streamer.requestKeyframe();
    if (!recorder.waitFor(1, 5s)) return {};
    return recorder.settle(700ms, 8s);
}

}  // namespace quorvel::test
