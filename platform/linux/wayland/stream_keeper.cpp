/*
 * Holds PipeWire streams between captures in one list under a mutex, while a reader thread started
 * by the constructor drains them. keep() adds a stream and take() moves it out; both write to an
 * eventfd, so the thread's poll() returns and builds its descriptor list again. The destructor
 * raises the stop flag, wakes the thread and joins it before the eventfd is closed.
 */
#include "platform/linux/wayland/stream_keeper.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/linux/wayland/pipewire_frames.h"
#include "platform/linux/wayland/portal_session.h"

namespace quorvel {

StreamKeeper::StreamKeeper() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    thread_ = std::thread([this] { run(); });
}

StreamKeeper::~StreamKeeper() {
    {
        std::lock_guard l(lock_);
        stopping_ = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(wake_, &one, sizeof one);
    thread_.join();
    close(wake_);
}

std::unique_ptr<PipeWireFrames> StreamKeeper::take(const std::shared_ptr<PortalSession>& session,
                                                   std::uint32_t node) {
    std::lock_guard l(lock_);
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        // An expired session locks to null, so its entry does not match a live session that
        // happens to use the same node number.
        if (it->node == node && it->session.lock() == session) {
            auto frames = std::move(it->frames);
            kept_.erase(it);
            const std::uint64_t one = 1;
            [[maybe_unused]] auto n = write(wake_, &one, sizeof one);  // the reader lets go of it
            return frames;
        }
    }
    return nullptr;
}

void StreamKeeper::keep(const std::shared_ptr<PortalSession>& session, std::uint32_t node,
                        std::unique_ptr<PipeWireFrames> frames) {
    if (!frames || frames->ended()) return;
    frames->copyWholeNext();
    std::lock_guard l(lock_);
    // One kept stream per node; a stream of a closed session is dropped.
    std::erase_if(kept_, [&](const Kept& k) { return k.node == node || k.session.expired(); });
    kept_.push_back({session, node, std::move(frames)});
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(wake_, &one, sizeof one);
}

void StreamKeeper::run() {
    std::unique_lock l(lock_);
    while (!stopping_) {
        // Built anew on each pass, because kept_ can change while poll() runs unlocked.
        std::vector<pollfd> fds{{wake_, POLLIN, 0}};
        for (const auto& k : kept_) fds.push_back({k.frames->fd(), POLLIN, 0});
        l.unlock();
        // The one-second limit bounds how long the stream of an expired session stays kept when no
        // descriptor wakes the loop.
        poll(fds.data(), fds.size(), 1000);
        std::uint64_t count = 0;
        // Resets the eventfd counter, however many writes it gathered. The descriptor is
        // non-blocking, so a pass woken by a stream or by the timeout does not hang here.
        [[maybe_unused]] auto n = read(wake_, &count, sizeof count);
        l.lock();
        // Under the lock: take() cannot move a stream away while it is read.
        std::erase_if(kept_, [](Kept& k) {
            k.frames->dispatch();
            k.frames->takeChanged();
            return k.frames->ended().has_value() || k.session.expired();
        });
    }
    kept_.clear();
}

}  // namespace quorvel
