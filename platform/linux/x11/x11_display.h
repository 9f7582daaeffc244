#pragma once

// Opening a connection to an X server, the one way every X11 file does it.

#include <chrono>
#include <memory>
#include <string>

// Xlib's Display, declared here so that including this header does not bring in
// Xlib's macros (None, Status, KeyPress, ...), which clash with other headers.
struct _XDisplay;
typedef struct _XDisplay Display;

namespace quorvel::x11 {

struct DisplayCloser {
    void operator()(Display* display) const noexcept;
};
// An open X connection, closed (XCloseDisplay) when the handle goes.
using DisplayHandle = std::unique_ptr<Display, DisplayCloser>;

// Opens the named display (empty: $DISPLAY) and installs the process's non-fatal X
// error handler first. A busy server refuses connections for a moment (the connect
// fails with EAGAIN, for example while many clients connect at once): that is tried
// again every 50 ms for up to `patience`. Any other failure returns null at once.
DisplayHandle openDisplay(const std::string& name = {},
                          std::chrono::milliseconds patience = std::chrono::milliseconds(1000));

}  // namespace quorvel::x11
