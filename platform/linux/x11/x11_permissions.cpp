/*
 * Answers permission questions by looking at the session type and probing the X server for
 * extensions. The checks and the explanations share one connection, opened on first need, kept
 * until destruction and guarded by the mutex. Screen recording is refused on Wayland before the
 * server is contacted, while the input check does not consider the session type.
 */
#include "platform/linux/x11/x11_permissions.h"

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <cstdlib>

#include "platform/linux/x11/x11_errors.h"

namespace quorvel {

X11Permissions::X11Permissions(std::string displayName, std::string sessionType)
    : displayName_(std::move(displayName)), sessionType_(std::move(sessionType)) {}

X11Permissions::~X11Permissions() {
    if (display_) XCloseDisplay(display_);
}

std::string X11Permissions::currentSessionType() {
    const char* type = std::getenv("XDG_SESSION_TYPE");
    return type ? type : "";
}

Display* X11Permissions::connection() {
    if (!display_) {
        // A null name makes Xlib use $DISPLAY. A failed open leaves display_ null, so the next
        // call tries again.
        display_ = XOpenDisplay(displayName_.empty() ? nullptr : displayName_.c_str());
        if (display_) x11::installNonFatalErrorHandler();
    }
    return display_;
}

bool X11Permissions::hasScreenRecording() {
    if (sessionType_ == "wayland") return false;
    std::lock_guard lock(mutex_);
    Display* display = connection();
    return display && XShmQueryExtension(display);
}

bool X11Permissions::hasAccessibility() {
    std::lock_guard lock(mutex_);
    Display* display = connection();
    int opcode = 0, event = 0, error = 0;
    // XQueryExtension needs places for these three numbers, but only its yes or no result matters
    // here.
    return display && XQueryExtension(display, "XTEST", &opcode, &event, &error);
}

std::optional<std::string> X11Permissions::openScreenRecordingSettings() {
    if (sessionType_ == "wayland") {
        return "Screen sharing works in an X11 session. Log out and choose an X11 (Xorg) session at the "
               "login "
               "screen.";
    }
    // The extension is not queried again: once the display opens, the text assumes that
    // hasScreenRecording has already returned false.
    std::lock_guard lock(mutex_);
    if (!connection())
        return "The X display cannot be opened. Start the companion inside your desktop session.";
    return "This X server has no MIT-SHM extension, which screen sharing needs. Enable it in the X server's "
           "configuration.";
}

std::optional<std::string> X11Permissions::openAccessibilitySettings() {
    std::lock_guard lock(mutex_);
    if (!connection())
        return "The X display cannot be opened. Start the companion inside your desktop session.";
    return "This X server has no XTEST extension, which the pointer and keyboard need. Enable it in the X "
           "server's configuration (for Xvfb: +extension XTEST).";
}

}  // namespace quorvel
