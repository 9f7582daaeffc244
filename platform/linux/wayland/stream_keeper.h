#pragma once

// Keeps the PipeWire streams of the open portal session alive between two captures of
// the same monitor. A compositor sends buffers only when the screen changes (and
// xdg-desktop-portal-wlr sends none to a consumer that connects later to a still
// screen), so a new capture that connected afresh would wait for the first change;
// one that takes over the kept stream has the current picture at once.
//
// While a stream is kept, a thread of the keeper reads it, so PipeWire's buffers keep
// flowing and the picture stays current. Thread-safe.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvel {

class PipeWireFrames;
class PortalSession;

class StreamKeeper {
public:
    StreamKeeper();
    ~StreamKeeper();

    // The kept stream of `node` in `session`, or null.
    std::unique_ptr<PipeWireFrames> take(const std::shared_ptr<PortalSession>& session, std::uint32_t node);
    // Keeps a stream that is still running (one that ended is dropped).
    void keep(const std::shared_ptr<PortalSession>& session, std::uint32_t node,
              std::unique_ptr<PipeWireFrames> frames);

private:
    struct Kept {
        std::weak_ptr<PortalSession> session;
        std::uint32_t node = 0;
        std::unique_ptr<PipeWireFrames> frames;
    };
    void run();

    std::mutex lock_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::vector<Kept> kept_;
    int wake_ = -1;
    std::thread thread_;
};

}  // namespace quorvel
