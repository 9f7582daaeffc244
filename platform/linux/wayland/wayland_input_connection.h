#pragma once

// A Wayland client connection for input: the seat's keyboard (only for the keymap the
// compositor sends, each later change of it, and the group it types on) and, where the compositor offers
// them (wlroots: sway and others), a virtual pointer and a virtual keyboard through
// which input is posted. A thread of its own reads the compositor's events.
//
// Thread-safe: requests may come from any thread (libwayland-client serialises
// them); keymap reads take a lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

struct wl_display;

namespace quorvel::wayland {

class InputConnection {
public:
    // Connects to `display` (empty: $WAYLAND_DISPLAY); null when no compositor answers.
    static std::unique_ptr<InputConnection> open(const std::string& display = {});
    ~InputConnection();

    // Whether the compositor offers the wlroots virtual pointer and virtual keyboard.
    bool hasVirtualPointer() const;
    bool hasVirtualKeyboard() const;

    // The compositor's current keymap text; none before the first one arrived.
    std::optional<std::string> keymap() const;
    // Waits up to `timeout` for the first keymap.
    bool waitForKeymap(std::chrono::milliseconds timeout) const;
    // The group (layout) of the keymap the compositor's keyboard types on, as the
    // compositor last said; none before it said (it tells only the client with the
    // keyboard focus, so a client without a window may never hear it).
    std::optional<std::uint32_t> group() const;
    // Called on the reader thread after the compositor's keymap or group changed.
    void setKeymapChangedHandler(std::function<void()> handler);

    // Virtual pointer (wlroots). Absolute positions are in the layout's bounding box
    // of `extentWidth` × `extentHeight` logical pixels, from its top-left corner.
    void motionAbsolute(std::uint32_t x, std::uint32_t y, std::uint32_t extentWidth,
                        std::uint32_t extentHeight);
    // A relative motion (0, 0 moves nothing but counts as user activity).
    void motion(double dx, double dy);
    void button(std::uint32_t evdevButton, bool pressed);
    // Wheel clicks (a mouse wheel's detents) on an axis, positive down / right.
    void wheel(std::uint32_t axis, int clicks);
    void frame();

    // Virtual keyboard (wlroots): the keymap it types through, and keys by evdev code.
    bool setVirtualKeymap(const std::string& text);
    void key(std::uint32_t evdevCode, bool pressed);
    // The modifier state clients apply to the keys (the compositor does not derive it
    // from a virtual keyboard's keys).
    void modifiers(std::uint32_t depressed, std::uint32_t latched, std::uint32_t locked, std::uint32_t group);

    // Waits until the compositor has handled every request sent so far.
    void sync();

    struct State;

private:
    InputConnection() = default;
    void read();

    wl_display* display_ = nullptr;
    std::unique_ptr<State> state_;
    int stopPipe_[2] = {-1, -1};
    std::thread reader_;
};

}  // namespace quorvel::wayland
