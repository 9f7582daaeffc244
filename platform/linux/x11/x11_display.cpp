/*
 * Opens X connections with a bounded retry for a busy server and hands them out in an owning
 * handle that closes them.
 */
#include "platform/linux/x11/x11_display.h"

#include <X11/Xlib.h>

#include <cerrno>
#include <thread>

#include "platform/linux/x11/x11_errors.h"

namespace quorvel::x11 {

void DisplayCloser::operator()(Display* display) const noexcept {
    if (display != nullptr) XCloseDisplay(display);
}

DisplayHandle openDisplay(const std::string& name, std::chrono::milliseconds patience) {
    installNonFatalErrorHandler();
    const char* displayName = name.empty() ? nullptr : name.c_str();
    constexpr auto pause = std::chrono::milliseconds(50);
    auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        // Cleared so that an EAGAIN left by an earlier call is not taken for a busy server.
        errno = 0;
        if (Display* display = XOpenDisplay(displayName)) return DisplayHandle(display);
        // Gives up when another pause would end past the deadline, rather than sleeping beyond it.
        if (errno != EAGAIN || std::chrono::steady_clock::now() + pause > deadline) return nullptr;
        std::this_thread::sleep_for(pause);
    }
}

}  // namespace quorvel::x11
