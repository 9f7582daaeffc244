#pragma once

// Xlib's default error handler ends the process on any protocol error, such as an
// output or window that vanished between two requests. This installs, once per
// process, a handler that logs the error and carries on; code that needs to see an
// error of its own still installs and restores its own handler around the request.

namespace quorvel::x11 {

void installNonFatalErrorHandler();

}  // namespace quorvel::x11
