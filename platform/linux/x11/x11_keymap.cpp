#include "platform/linux/x11/x11_keymap.h"

#include <X11/Xlib-xcb.h>
#include <X11/extensions/XTest.h>
#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon-x11.h>

#include "platform/linux/input/evdev_key_map.h"

namespace quorvel::x11 {

namespace {

// Both arrays are indexed by Modifier and must keep its order: Shift, Control, Alt (Mod1), Super
// (Mod4).
constexpr int kModifierIndex[kModifierCount] = {ShiftMapIndex, ControlMapIndex, Mod1MapIndex, Mod4MapIndex};
constexpr int kCanonicalEvdev[kModifierCount] = {KEY_LEFTSHIFT, KEY_LEFTCTRL, KEY_LEFTALT, KEY_LEFTMETA};

// Must succeed on a connection before xkbcommon can read a device or keymap from it.
bool setUpXkb(xcb_connection_t* xcb) {
    return xkb_x11_setup_xkb_extension(xcb, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                       XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr,
                                       nullptr) != 0;
}

// The group the server's keyboard is on now.
xkb_layout_index_t effectiveGroup(xkb_keymap* keymap, xcb_connection_t* xcb, std::int32_t deviceId) {
    CHandle<xkb_state, xkb_state_unref> server(xkb_x11_state_new_from_device(keymap, xcb, deviceId));
    return server ? xkb_state_serialize_layout(server.get(), XKB_STATE_LAYOUT_EFFECTIVE) : 0;
}

// Turns the index into a bit: index 0 gives mask 1. A keymap without Shift gives 0.
xkb_mod_mask_t shiftMaskOf(xkb_keymap* keymap) {
    xkb_mod_index_t index = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_SHIFT);
    return index == XKB_MOD_INVALID ? 0 : (1u << index);
}

bool isWanted(const ModifierKeys& keys, Modifier m) {
    switch (m) {
        case kShift:
            return keys.shift;
        case kControl:
            return keys.control;
        case kAlt:
            return keys.alt;
        case kSuper:
            return keys.super;
        case kModifierCount:
            break;
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------- Keymap

Keymap::Keymap(Display* display) : display_(display), xcb_(XGetXCBConnection(display)) {
    XDisplayKeycodes(display, &minKeycode_, &maxKeycode_);
    if (setUpXkb(xcb_)) {
        context_.reset(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
        deviceId_ = xkb_x11_get_core_keyboard_device_id(xcb_);
        // A null context is the mark for "no XKB", which reload and translate then handle.
        if (deviceId_ < 0) context_.reset();
    }
}

bool Keymap::reload(const std::set<KeyCode>& excluded) {
    // The core view (modifier keys) does not need xkbcommon.
    rebuildModifierKeys();
    if (context_ == nullptr) return true;  // no XKB: nothing more to read, ever
    // Compiled into a local first: when this fails, the previous keymap, states and keysym table
    // stay in use, though the modifier keys above are already the new ones.
    CHandle<xkb_keymap, xkb_keymap_unref> fresh(
        xkb_x11_keymap_new_from_device(context_.get(), xcb_, deviceId_, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (fresh == nullptr) return false;
    xkb_layout_index_t group = effectiveGroup(fresh.get(), xcb_, deviceId_);
    keymap_ = std::move(fresh);
    // Two fixed states replace the live one, so translation does not depend on Caps Lock or on
    // keys held at the moment. Both are locked to the group the server was on at reload, hence the
    // need to reload on a group change.
    plain_.reset(xkb_state_new(keymap_.get()));
    shifted_.reset(xkb_state_new(keymap_.get()));
    xkb_mod_mask_t shiftMask = shiftMaskOf(keymap_.get());
    if (plain_) xkb_state_update_mask(plain_.get(), 0, 0, 0, 0, 0, group);
    if (shifted_) xkb_state_update_mask(shifted_.get(), shiftMask, 0, 0, 0, 0, group);
    rebuildKeysymKeys(group, excluded);
    return true;
}

void Keymap::rebuildKeysymKeys(xkb_layout_index_t group, const std::set<KeyCode>& excluded) {
    keysymKeys_.clear();
    xkb_keymap* keymap = keymap_.get();
    const xkb_mod_mask_t shiftMask = shiftMaskOf(keymap);
    // The unshifted pass runs first and try_emplace keeps the first entry, so a keysym reachable
    // both ways gets the key without Shift; within a pass the lowest key code wins.
    for (bool wantShift : {false, true}) {
        for (int code = minKeycode_; code <= maxKeycode_; ++code) {
            if (excluded.contains(static_cast<KeyCode>(code))) continue;
            auto kc = static_cast<xkb_keycode_t>(code);
            xkb_layout_index_t layouts = xkb_keymap_num_layouts_for_key(keymap, kc);
            if (layouts == 0) continue;
            // A key may have fewer layouts than the keyboard: in group 2, a key with one layout is
            // read from layout 0.
            xkb_layout_index_t layout = group < layouts ? group : 0;
            xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap, kc, layout);
            for (xkb_level_index_t level = 0; level < levels; ++level) {
                const xkb_keysym_t* syms = nullptr;
                // Levels that produce no keysym or several at once cannot stand for a single
                // character.
                if (xkb_keymap_key_get_syms_by_level(keymap, kc, layout, level, &syms) != 1) continue;
                xkb_mod_mask_t masks[8];
                std::size_t n = xkb_keymap_key_get_mods_for_level(keymap, kc, layout, level, masks, 8);
                bool usable = false;
                // The mask has to match exactly, nothing or Shift alone. A character that needs
                // AltGr is therefore left out, and keyFor reports it as missing.
                for (std::size_t i = 0; i < n; ++i)
                    usable = usable || masks[i] == (wantShift ? shiftMask : 0u);
                if (usable) keysymKeys_.try_emplace(syms[0], static_cast<KeyCode>(code), wantShift);
            }
        }
    }
}

void Keymap::rebuildModifierKeys() {
    for (auto& keys : modifierKeys_) keys.clear();
    CHandle<XModifierKeymap, XFreeModifiermap> map(XGetModifierMapping(display_));
    if (map == nullptr) return;
    for (int m = 0; m < kModifierCount; ++m) {
        auto canonical = static_cast<KeyCode>(kCanonicalEvdev[m] + EvdevKeyMap::kXkbOffset);
        for (int i = 0; i < map->max_keypermod; ++i) {
            KeyCode code = map->modifiermap[kModifierIndex[m] * map->max_keypermod + i];
            if (code == 0) continue;
            if (code == canonical)
                modifierKeys_[m].insert(modifierKeys_[m].begin(), code);
            else
                modifierKeys_[m].push_back(code);
        }
    }
}

std::optional<std::u16string> Keymap::translate(std::uint16_t macKeyCode, bool shift) const {
    if (keymap_ == nullptr) return std::nullopt;
    auto evdev = EvdevKeyMap::evdevCode(macKeyCode);
    if (!evdev) return std::u16string();  // no key there: types nothing
    xkb_state* state = shift ? shifted_.get() : plain_.get();
    if (state == nullptr) return std::nullopt;
    std::uint32_t cp =
        xkb_state_key_get_utf32(state, static_cast<xkb_keycode_t>(*evdev + EvdevKeyMap::kXkbOffset));
    if (cp == 0) return std::u16string();
    if (cp >= 0x10000) {
        cp -= 0x10000;
        return std::u16string{char16_t(0xD800 + (cp >> 10)), char16_t(0xDC00 + (cp & 0x3FF))};
    }
    return std::u16string(1, static_cast<char16_t>(cp));
}

std::optional<std::pair<KeyCode, bool>> Keymap::keyFor(KeySym keysym) const {
    auto found = keysymKeys_.find(static_cast<xkb_keysym_t>(keysym));
    if (found == keysymKeys_.end()) return std::nullopt;
    return found->second;
}

// ---------------------------------------------------------------- KeymapFingerprint

KeymapFingerprint::KeymapFingerprint(Display* display) : xcb_(XGetXCBConnection(display)) {
    if (setUpXkb(xcb_)) {
        context_.reset(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
        deviceId_ = xkb_x11_get_core_keyboard_device_id(xcb_);
    }
}

bool KeymapFingerprint::changed() {
    if (context_ == nullptr || deviceId_ < 0) return true;
    CHandle<xkb_keymap, xkb_keymap_unref> keymap(
        xkb_x11_keymap_new_from_device(context_.get(), xcb_, deviceId_, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (keymap == nullptr) return true;
    // What each macOS key types, unshifted and shifted, on the effective group:
    // exactly what the layout table is made of.
    xkb_layout_index_t group = effectiveGroup(keymap.get(), xcb_, deviceId_);
    std::u32string current;
    current.push_back(group);
    for (xkb_mod_mask_t mods : {xkb_mod_mask_t{0}, shiftMaskOf(keymap.get())}) {
        CHandle<xkb_state, xkb_state_unref> state(xkb_state_new(keymap.get()));
        if (state == nullptr) continue;
        xkb_state_update_mask(state.get(), mods, 0, 0, 0, 0, group);
        for (std::uint16_t mac = 0; mac < 128; ++mac) {
            auto evdev = EvdevKeyMap::evdevCode(mac);
            current.push_back(
                evdev ? xkb_state_key_get_utf32(state.get(),
                                                static_cast<xkb_keycode_t>(*evdev + EvdevKeyMap::kXkbOffset))
                      : 0);
        }
    }
    bool differs = current != last_;
    last_ = std::move(current);
    return differs;
}

// ---------------------------------------------------------------- modifiers

void fakeKey(Display* display, KeyCode code, bool down) {
    XTestFakeKeyEvent(display, code, down ? True : False, CurrentTime);
}

// Compares the keys that are down on the server with the wanted modifiers and changes just the
// difference, remembering it for the destructor.
ModifierChange::ModifierChange(Display* display, const Keymap& keymap, const ModifierKeys& wanted)
    : display_(display) {
    char keys[32] = {};
    XQueryKeymap(display, keys);
    // The server returns one bit per key code: code 50 is bit 2 of byte 6.
    auto isDown = [&](KeyCode code) { return (keys[code / 8] >> (code % 8)) & 1; };
    for (int m = 0; m < kModifierCount; ++m) {
        const auto& modifierKeys = keymap.modifierKeys(static_cast<Modifier>(m));
        const bool want = isWanted(wanted, static_cast<Modifier>(m));
        std::vector<KeyCode> held;
        for (KeyCode code : modifierKeys)
            if (isDown(code)) held.push_back(code);
        // One held key is enough for a wanted modifier, so nothing is pressed on top of it. An
        // unwanted one needs each of its held keys released, left and right alike.
        if (want && held.empty() && !modifierKeys.empty()) {
            fakeKey(display, modifierKeys.front(), true);
            pressed_.push_back(modifierKeys.front());
        } else if (!want) {
            for (KeyCode code : held) {
                fakeKey(display, code, false);
                released_.push_back(code);
            }
        }
    }
}

ModifierChange::~ModifierChange() {
    // Undoes the changes: keys pressed here go up in reverse order, then those the user was
    // holding go down again.
    for (auto it = pressed_.rbegin(); it != pressed_.rend(); ++it) fakeKey(display_, *it, false);
    for (KeyCode code : released_) fakeKey(display_, code, true);
}

void pressWithModifiers(Display* display, const Keymap& keymap, KeyCode code, bool down,
                        const ModifierKeys& modifiers) {
    // The object must have a name so that it lives to the end of the function; a temporary would
    // restore the modifiers before the key event. The events may still be buffered on return, so
    // callers flush.
    ModifierChange change(display, keymap, modifiers);
    fakeKey(display, code, down);
}

}  // namespace quorvel::x11
