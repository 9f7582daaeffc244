#pragma once

// Test helper: the packets a streamer sends, for a test to wait on.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "kit/wire/video_packet.h"

namespace quorvel::test {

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

}  // namespace quorvel::test
