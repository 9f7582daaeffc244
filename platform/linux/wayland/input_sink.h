#pragma once

// Where WaylandEventServices sends the input it made: the few requests a way of posting
// input to a Wayland compositor has to offer. The services keep what every way shares
// (the keymap and the modifier keys held, the spare keys bound to characters the layout
// lacks, the position of the pointer); a sink only forwards. A new way of posting input
// (libei, say) is one more sink.
//
// A sink is called by its services only, under their lock, one call at a time.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/linux/wayland/wayland_keymap.h"
#include "platform/linux/wayland/wayland_outputs.h"

namespace quorvel::wayland {

class InputSink {
public:
    virtual ~InputSink() = default;

    // Whether input can be posted at all (pointer and keyboard, or what was granted).
    virtual bool canPost() = 0;

    // A key by evdev code; false when it was not sent.
    virtual bool key(int evdev, bool down) = 0;
    // The modifier state clients are to apply to the keys that follow, after the
    // services saw it change (a sink whose compositor derives it from the keys ignores
    // it).
    virtual void modifiers(const Keymap::Modifiers& state) = 0;
    // How a keysym no key of the keymap types gets typed: sent as it is (keysym()), or
    // bound to a spare key of a keymap of the sink's own device (hasOwnKeymap()), which
    // the services give it (setKeymap()) and rebind as they need. Neither: not typed.
    virtual bool postsKeysyms() const = 0;
    virtual bool keysym(std::uint32_t keysym, bool down) = 0;
    virtual bool hasOwnKeymap() const = 0;
    // The keymap (XKB text) the device's keys type through from now on.
    virtual bool setKeymap(const std::string& text) = 0;

    // The pointer to (x, y), in the layout's logical pixels (the layout's own origin,
    // not the main output's); `outputs` are the layout's outputs, the first the main one.
    virtual bool motionTo(double x, double y, const std::vector<Output>& outputs) = 0;
    // A relative motion in logical pixels; (0, 0) moves nothing but counts as activity.
    virtual bool motion(double dx, double dy) = 0;
    // A pointer button by evdev code (BTN_LEFT, ...).
    virtual bool button(int evdevButton, bool down) = 0;
    // Scrolling in logical pixels, positive down and right; a zero axis sends nothing.
    virtual bool axis(double dx, double dy) = 0;

    // Returns once the compositor has taken everything sent so far.
    virtual void sync() = 0;
};

}  // namespace quorvel::wayland
