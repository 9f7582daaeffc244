#pragma once

// The keyboard side of the X11 event services: the server's keymap as xkbcommon reads
// it (what each key types, which key types a keysym, which keys are the modifiers),
// and pressing a key with exactly the wanted modifier keys held.
//
// Not thread-safe: X11EventServices calls it under its own lock. Include only from
// platform/linux/x11 sources (it brings in Xlib and its macros).

// The interface first: Xlib's macros (KeyPress, None, ...) would break it.
// clang-format off
#include "platform/event_services.h"
// clang-format on

#include <X11/Xlib.h>
#include <xkbcommon/xkbcommon.h>

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/linux/c_handle.h"

struct xcb_connection_t;

namespace quorvel::x11 {

// The modifiers the injector controls.
enum Modifier { kShift, kControl, kAlt, kSuper, kModifierCount };

class Keymap {
public:
    explicit Keymap(Display* display);

    // Reads the modifier keys and, through xkbcommon, the keymap on the effective
    // group anew. Key codes in `excluded` (the spare codes bound by text typing) are
    // left out of the keysym lookup. False when xkbcommon could not read the keymap.
    bool reload(const std::set<KeyCode>& excluded);
    bool loaded() const { return keymap_ != nullptr; }

    // The text the key at this macOS key code types, unshifted or shifted; empty for
    // no key or a key that types nothing; none without a keymap.
    std::optional<std::u16string> translate(std::uint16_t macKeyCode, bool shift) const;
    // The key code typing `keysym` on the current group, and whether it needs shift.
    std::optional<std::pair<KeyCode, bool>> keyFor(KeySym keysym) const;
    // Key codes carrying a controlled modifier, the usual left-hand key first.
    const std::vector<KeyCode>& modifierKeys(Modifier modifier) const { return modifierKeys_[modifier]; }

    bool validKeycode(int code) const { return code >= minKeycode_ && code <= maxKeycode_; }
    int minKeycode() const { return minKeycode_; }
    int maxKeycode() const { return maxKeycode_; }

private:
    void rebuildModifierKeys();
    void rebuildKeysymKeys(xkb_layout_index_t group, const std::set<KeyCode>& excluded);

    Display* display_;
    xcb_connection_t* xcb_;
    int minKeycode_ = 8, maxKeycode_ = 255;
    CHandle<xkb_context, xkb_context_unref> context_;
    std::int32_t deviceId_ = -1;
    CHandle<xkb_keymap, xkb_keymap_unref> keymap_;
    CHandle<xkb_state, xkb_state_unref> plain_, shifted_;
    std::unordered_map<xkb_keysym_t, std::pair<KeyCode, bool>> keysymKeys_;
    std::array<std::vector<KeyCode>, kModifierCount> modifierKeys_;
};

// What the server's keymap types on each macOS key now, to tell a real layout change
// from a notification that changed nothing the layout table shows.
class KeymapFingerprint {
public:
    explicit KeymapFingerprint(Display* display);
    // True when what the keys type differs from the last call (or cannot be read).
    bool changed();

private:
    xcb_connection_t* xcb_;
    CHandle<xkb_context, xkb_context_unref> context_;
    std::int32_t deviceId_ = -1;
    std::u32string last_;
};

// Presses and releases modifier keys so that exactly the wanted ones are down, and
// puts back what it changed.
class ModifierChange {
public:
    ModifierChange(Display* display, const Keymap& keymap, const ModifierKeys& wanted);
    ~ModifierChange();
    ModifierChange(const ModifierChange&) = delete;
    ModifierChange& operator=(const ModifierChange&) = delete;

private:
    Display* display_;
    std::vector<KeyCode> pressed_, released_;
};

void fakeKey(Display* display, KeyCode code, bool down);
// The key goes down or up with exactly `modifiers` held around it.
void pressWithModifiers(Display* display, const Keymap& keymap, KeyCode code, bool down,
                        const ModifierKeys& modifiers);

}  // namespace quorvel::x11
