#pragma once

// Permissions on an X11 session. X11 has no per-application grants: the screen can be
// captured when the display opens and offers MIT-SHM (the capture reads the root
// window through shared memory), and input can be posted when the server offers
// XTEST. A Wayland session counts as no screen access, since the X root of XWayland
// shows none of the Wayland windows and no screencast grant is used. There are no
// prompts and no settings to open, so the "open settings" calls explain what is
// missing instead.
//
// Thread-safe; each check makes a round trip on a connection of its own.

#include <mutex>
#include <string>

#include "platform/permissions.h"

struct _XDisplay;

namespace quorvel {

class X11Permissions final : public Permissions {
public:
    // `displayName` empty: $DISPLAY. `sessionType` is $XDG_SESSION_TYPE ("x11",
    // "wayland", ...), empty when unknown.
    explicit X11Permissions(std::string displayName = {}, std::string sessionType = currentSessionType());
    ~X11Permissions() override;

    static std::string currentSessionType();

    bool hasScreenRecording() override;
    bool hasAccessibility() override;
    bool requestScreenRecording() override { return hasScreenRecording(); }
    bool requestAccessibility() override { return hasAccessibility(); }
    std::optional<std::string> openScreenRecordingSettings() override;
    std::optional<std::string> openAccessibilitySettings() override;

private:
    // Opens the connection when there is none; null when the display cannot be opened.
    _XDisplay* connection();

    std::string displayName_;
    std::string sessionType_;
    std::mutex mutex_;
    _XDisplay* display_ = nullptr;
};

}  // namespace quorvel
