#pragma once

// A compositor's keymap as xkbcommon reads it (the text a Wayland client gets with
// wl_keyboard.keymap): what each key types, which key types a keysym, and the same
// keymap with extra keysyms bound to spare key codes, for a virtual keyboard that
// types characters the layout lacks.
//
// Not thread-safe; its owner serialises the calls.

#include <xkbcommon/xkbcommon.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/linux/c_handle.h"

namespace quorvel::wayland {

class Keymap {
public:
    Keymap();
    ~Keymap();
    Keymap(Keymap&&) noexcept;
    Keymap& operator=(Keymap&&) noexcept;

    // Compiles a text keymap (XKB v1 format); false, keeping the old one, when it does
    // not compile.
    bool load(const std::string& text);
    // Compiles the keymap of a layout by name ("us", "de"), for tests and as a last resort.
    bool loadLayout(const std::string& layout);
    bool loaded() const { return keymap_ != nullptr; }
    // The keymap as xkbcommon writes it out (normalised text).
    const std::string& text() const { return text_; }

    // The group (layout) the keyboard types on: the tables below are built for it, and
    // deviceKey() reports it. A group the keymap does not have counts as the first;
    // a new keymap keeps the group set.
    void setGroup(std::uint32_t group);
    std::uint32_t group() const { return group_; }

    // The text the key at this macOS key code types on the active group, unshifted or
    // shifted; empty for no key or a key that types nothing; none without a keymap.
    std::optional<std::u16string> translate(std::uint16_t macKeyCode, bool shift) const;
    // The evdev code of the key typing `keysym` on the active group, and whether it
    // needs shift.
    std::optional<std::pair<int, bool>> keyFor(std::uint32_t keysym) const;
    // Evdev codes of keys that carry no symbol at all: free for extra bindings.
    std::vector<int> spareKeys() const;

    // This keymap's text with each (evdev code, keysym) bound on the first level;
    // none when the result does not compile.
    std::optional<std::string> withBindings(const std::vector<std::pair<int, std::uint32_t>>& bindings) const;

    // The modifier state of a keyboard typing through this keymap, as
    // zwp_virtual_keyboard_v1.modifiers wants it.
    struct Modifiers {
        std::uint32_t depressed = 0, latched = 0, locked = 0, group = 0;
        bool operator==(const Modifiers&) const = default;
    };
    // Follows a key of our own device going down or up; the modifiers after it, on
    // the active group.
    Modifiers deviceKey(int evdev, bool down);
    // Our device's modifiers as they stand.
    Modifiers deviceModifiers() const;

private:
    void rebuild();
    void rebuildTables();

    CHandle<xkb_context, xkb_context_unref> context_;
    CHandle<xkb_keymap, xkb_keymap_unref> keymap_;
    CHandle<xkb_state, xkb_state_unref> plain_, shifted_;
    CHandle<xkb_state, xkb_state_unref> device_;  // our device's keys, for its modifiers
    std::string text_;
    std::uint32_t group_ = 0;
    std::unordered_map<std::uint32_t, std::pair<int, bool>> keysymKeys_;
};

}  // namespace quorvel::wayland
