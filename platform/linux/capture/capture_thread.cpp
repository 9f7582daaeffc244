#include "platform/linux/capture/capture_thread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace quorvel {

void CaptureThread::start(std::function<void()> body) {
    if (thread_.joinable()) return;
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    running_ = true;
    // The body may stop the thread at once, which reads thread_: it starts once thread_
    // holds it.
    std::lock_guard hold(startLock_);
    thread_ = std::thread([this, body = std::move(body)] {
        { std::lock_guard started(startLock_); }
        body();
    });
}

void CaptureThread::wake() {
    if (wake_ < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto ignored = write(wake_, &one, sizeof one);
}

void CaptureThread::waitFor(int fd, std::chrono::nanoseconds timeout) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
    const std::int64_t ns = std::max<std::int64_t>(0, timeout.count());
    const timespec wait{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
    if (ppoll(fds, 2, &wait, nullptr) > 0 && (fds[1].revents & POLLIN)) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto ignored = read(wake_, &count, sizeof count);
    }
}

bool CaptureThread::stop() {
    if (!thread_.joinable()) return false;
    running_ = false;
    wake();
    // From the capture thread's own stop notice: it is on its way out and waits no more.
    const bool fromItself = thread_.get_id() == std::this_thread::get_id();
    if (fromItself)
        thread_.detach();
    else
        thread_.join();
    close(wake_);
    wake_ = -1;
    return !fromItself;
}

void CaptureThread::hand(const CaptureConfiguration& configuration) {
    {
        std::lock_guard lock(pendingLock_);
        pending_ = configuration;
        hasPending_ = true;
    }
    wake();
}

std::optional<CaptureConfiguration> CaptureThread::take() {
    if (!hasPending_.exchange(false)) return std::nullopt;
    std::lock_guard lock(pendingLock_);
    return std::exchange(pending_, std::nullopt);
}

}  // namespace quorvel
