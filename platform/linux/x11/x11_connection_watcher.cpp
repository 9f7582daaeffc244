/*
 * Ends a thread that blocks in poll() by writing a byte to a pipe watched by the same poll. The
 * byte is not read back, so each later wait() also returns false at once.
 */
#include "platform/linux/x11/x11_connection_watcher.h"

#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace quorvel {

X11ConnectionWatcher::~X11ConnectionWatcher() {
    stop();
    // The pipe is closed after the join, because the body may be polling its read end until then.
    for (int fd : stopPipe_)
        if (fd >= 0) ::close(fd);
}

void X11ConnectionWatcher::start(std::function<void()> body) {
    if (::pipe(stopPipe_) == 0) thread_ = std::thread(std::move(body));
}

void X11ConnectionWatcher::stop() {
    if (!thread_.joinable()) return;
    char byte = 0;
    [[maybe_unused]] auto n = ::write(stopPipe_[1], &byte, 1);
    thread_.join();
}

bool X11ConnectionWatcher::wait(_XDisplay* display, int timeoutMs) {
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    int ready = ::poll(fds, 2, timeoutMs);
    if (ready < 0 && errno != EINTR) return false;
    if (fds[1].revents != 0) return false;
    if (fds[0].revents & (POLLERR | POLLHUP)) return false;
    return true;
}

}  // namespace quorvel
