#pragma once

// A screen-sharing session of the desktop portal (xdg-desktop-portal) on the session
// bus: org.freedesktop.portal.ScreenCast alone (wlroots desktops, whose portal has no
// remote desktop), or org.freedesktop.portal.RemoteDesktop with the screencast
// sources selected on the same session (GNOME, KDE), so that one approval covers the
// picture and the input.
//
// Opening follows the portal's request pattern: every call names a request object
// (handle_token) whose Response signal carries the outcome, and may wait for the user
// to answer the desktop's dialog. With persist_mode 2 the portal hands out a restore
// token; given back on the next open it restores the same choice without a dialog.
//
// Thread-safe: every call takes the session's lock (the bus connection is not
// thread-safe). Each input call waits for its reply, so the desktop gets them in call
// order (the portal may run calls in parallel).

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct sd_bus;
struct sd_bus_slot;

namespace quorvel {

class PortalError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One shared monitor as Start reports it: the PipeWire node and, where the portal
// tells them, the monitor's position and size in the compositor's logical space.
struct PortalStream {
    std::uint32_t node = 0;
    std::optional<std::string> id;  // the portal's stable stream id (portal 1.17+)
    bool hasPosition = false;
    int x = 0, y = 0;
    bool hasSize = false;
    int width = 0, height = 0;
    std::uint32_t sourceType = 0;  // 1 monitor, 2 window, 4 virtual
    bool operator==(const PortalStream&) const = default;
};

class PortalSession {
public:
    // The RemoteDesktop device types.
    static constexpr std::uint32_t kKeyboard = 1, kPointer = 2;

    struct Options {
        bool remoteDesktop = false;               // RemoteDesktop session with screencast sources
        std::optional<std::string> restoreToken;  // from an earlier session
        bool showsCursor = true;                  // cursor drawn into the picture where offered
        // How long one step may wait for the portal (and the user's answer in its dialog).
        std::chrono::milliseconds responseTimeout = std::chrono::seconds(90);
    };

    // Opens and starts a session; throws PortalError with a sentence for the user
    // ("Screen sharing was not allowed.", no portal, ...).
    static std::unique_ptr<PortalSession> open(const Options& options);
    ~PortalSession();

    const std::vector<PortalStream>& streams() const { return streams_; }
    // The token to give to the next open, when the portal handed one out.
    const std::optional<std::string>& restoreToken() const { return restoreToken_; }
    // The RemoteDesktop devices granted (kKeyboard | kPointer); 0 for a ScreenCast session.
    std::uint32_t devices() const { return devices_; }
    bool isRemoteDesktop() const { return remoteDesktop_; }
    // The cursor mode the stream was asked for: 1 hidden, 2 embedded, 4 metadata.
    std::uint32_t cursorMode() const { return cursorMode_; }

    // False once the portal or the user closed the session (reads pending signals).
    bool isOpen();
    // A new connection to the session's PipeWire streams; the caller owns the fd.
    int openPipeWireRemote();

    // RemoteDesktop input; false when the session cannot take it (closed, no device).
    // Coordinates are logical pixels of the stream's monitor.
    bool pointerMotionAbsolute(std::uint32_t node, double x, double y);
    bool pointerMotion(double dx, double dy);
    bool pointerButton(int evdevButton, bool pressed);
    bool pointerAxis(double dx, double dy);
    bool keyboardKeycode(int evdevCode, bool pressed);
    bool keyboardKeysym(std::uint32_t keysym, bool pressed);

    // The request object path a call with this handle token is answered on, for the
    // bus's unique name `uniqueName` (":1.42" → "/org/freedesktop/portal/desktop/request/1_42/TOKEN").
    static std::string requestPath(const std::string& uniqueName, const std::string& token);

    struct Tag {};
    PortalSession(Tag, sd_bus* bus);

private:
    void start(const Options& options);
    void close();
    bool sendInput(const char* method, const char* signature, ...);

    std::mutex lock_;
    sd_bus* bus_ = nullptr;
    sd_bus_slot* closedSlot_ = nullptr;
    std::string handle_;
    bool remoteDesktop_ = false;
    bool open_ = false;
    std::uint32_t cursorMode_ = 1;
    std::uint32_t devices_ = 0;
    std::vector<PortalStream> streams_;
    std::optional<std::string> restoreToken_;
};

}  // namespace quorvel
