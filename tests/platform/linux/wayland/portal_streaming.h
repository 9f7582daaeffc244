#pragma once

// For the tests that stream a Wayland session's screen through its portal: the
// portal access they open, what the streamer sends, and the streamer that sends it.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Quorvel_Companion/streaming/screen_streamer.h"
#include "kit/wire/video_packet.h"
#include "platform/linux/wayland/portal_access.h"
#include "platform/linux/x264/x264_compression_service.h"

namespace quorvel::test {

// Portal access in this session, waiting at most `responseTimeout` for each of the
// portal's answers (a headless session's portal is slow at first).
inline std::shared_ptr<PortalAccess> portalAccess(
    std::shared_ptr<UserDefaults> defaults, bool remoteDesktop,
    std::chrono::milliseconds responseTimeout = std::chrono::seconds(10)) {
    PortalSession::Options options;
    options.responseTimeout = responseTimeout;
    return std::make_shared<PortalAccess>(std::move(defaults), remoteDesktop, options);
}

// The packets a streamer sent, from its queue; the test waits on them from its own.
class PacketRecorder {
public:
    void add(VideoPacket p) {
        std::lock_guard l(lock_);
        packets_.push_back(std::move(p));
        changed_.notify_all();
    }
    // Whether `count` packets are here within `timeout`.
    bool waitFor(std::size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock l(lock_);
        return changed_.wait_for(l, timeout, [&] { return packets_.size() >= count; });
    }
    // Waits until no packet came for `quiet` (at most `limit` in all); takes what came.
    std::vector<VideoPacket> settle(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        std::unique_lock l(lock_);
        std::size_t seen = packets_.size();
        while (std::chrono::steady_clock::now() < end) {
            changed_.wait_for(l, quiet, [&] { return packets_.size() != seen; });
            if (packets_.size() == seen) break;
            seen = packets_.size();
        }
        return std::exchange(packets_, {});
    }
    std::size_t count() {
        std::lock_guard l(lock_);
        return packets_.size();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<VideoPacket> packets_;
};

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

}  // namespace quorvel::test
