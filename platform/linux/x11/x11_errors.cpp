/*
 * Replaces Xlib's fatal error handler with one that logs at debug level and returns.
 */
#include "platform/linux/x11/x11_errors.h"

#include <X11/Xlib.h>

#include <mutex>
#include <string>

#include "kit/log/log.h"

namespace quorvel::x11 {

namespace {

int logError(Display* display, XErrorEvent* error) {
    char text[256] = {};
    XGetErrorText(display, error->error_code, text, sizeof text);
    log(LogLevel::debug, "x11",
        std::string("X error ") + text + " (request " + std::to_string(error->request_code) + "." +
            std::to_string(error->minor_code) + ")");
    return 0;
}

}  // namespace

void installNonFatalErrorHandler() {
    static std::once_flag once;
    // Runs once per process, so a later call does not overwrite a handler that other code has
    // temporarily installed.
    std::call_once(once, [] { XSetErrorHandler(logError); });
}

}  // namespace quorvel::x11
