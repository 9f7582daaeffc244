/*
 * Turns XKB keymap text or a layout name into lookups between keys, characters and keysyms, using
 * xkbcommon. Both loaders compile first and swap the result in only on success; rebuild() then
 * derives the normalised text, three keyboard states and the keysym table from it. translate()
 * reads the two fixed states, keyFor() the table, and deviceKey() moves the third state along with
 * our own key events. For a character the layout lacks, a code from spareKeys() goes to
 * withBindings(), which splices the binding into the text and compiles it again as a check.
 */
#include "platform/linux/wayland/wayland_keymap.h"

#include <xkbcommon/xkbcommon.h>

#include <cstdio>
#include <cstdlib>

#include "platform/linux/input/evdev_key_map.h"

namespace quorvel::wayland {

namespace {

using EvdevKeyMap::kXkbOffset;

// The index is looked up because each keymap numbers its own modifiers: index 0 gives mask 1.
// Without a Shift modifier the mask is 0, the same as no modifier held.
xkb_mod_mask_t shiftMaskOf(xkb_keymap* keymap) {
    xkb_mod_index_t index = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_SHIFT);
    return index == XKB_MOD_INVALID ? 0 : (1u << index);
}

// The position right after the opening brace of the section `name` (xkb_keycodes,
// xkb_symbols), and the position of its closing "};"; none when not found.
std::optional<std::pair<std::size_t, std::size_t>> section(const std::string& text, const std::string& name) {
    const std::size_t start = text.find(name);
    if (start == std::string::npos) return std::nullopt;
    const std::size_t open = text.find('{', start);
    if (open == std::string::npos) return std::nullopt;
    int depth = 1;
    for (std::size_t i = open + 1; i < text.size(); ++i) {
        if (text[i] == '"') {  // names may hold braces
            // Leaves i on the closing quote, so the loop's ++i resumes after the string; an
            // unclosed quote ends the search with none.
            i = text.find('"', i + 1);
            if (i == std::string::npos) return std::nullopt;
        } else if (text[i] == '{') {
            ++depth;
        } else if (text[i] == '}' && --depth == 0) {
            // The opening brace counts as depth 1, so in "{ a { } }" the inner pair goes to 2 and
            // back to 1, and only the last brace reaches 0. Text inserted at this position lands
            // inside the section, at its end.
            return std::pair(open + 1, i);
        }
    }
    return std::nullopt;
}

}  // namespace

Keymap::Keymap() : context_(xkb_context_new(XKB_CONTEXT_NO_FLAGS)) {}
Keymap::~Keymap() = default;
Keymap::Keymap(Keymap&&) noexcept = default;
Keymap& Keymap::operator=(Keymap&&) noexcept = default;

bool Keymap::load(const std::string& text) {
    if (!context_) return false;
    CHandle<xkb_keymap, xkb_keymap_unref> fresh(xkb_keymap_new_from_string(
        context_.get(), text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!fresh) return false;
    // Reached only with a compiled keymap, so a failed load leaves the old keymap, its text and
    // its tables matching each other.
    keymap_ = std::move(fresh);
    rebuild();
    return true;
}

bool Keymap::loadLayout(const std::string& layout) {
    if (!context_) return false;
    // The names left null make xkbcommon fill in its defaults for rules, model and the rest.
    xkb_rule_names names{};
    names.layout = layout.c_str();
    CHandle<xkb_keymap, xkb_keymap_unref> fresh(
        xkb_keymap_new_from_names(context_.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!fresh) return false;
    keymap_ = std::move(fresh);
    rebuild();
    return true;
}

// A state belongs to the keymap it was made from, so all three are replaced with it; keys held or
// locked in device_ are forgotten.
void Keymap::rebuild() {
    xkb_keymap* keymap = keymap_.get();
    if (char* s = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1)) {
        text_ = s;
        std::free(s);
    }
    const xkb_mod_mask_t shiftMask = shiftMaskOf(keymap);
    plain_.reset(xkb_state_new(keymap));
    device_.reset(xkb_state_new(keymap));
    shifted_.reset(xkb_state_new(keymap));
    // Holds Shift down for good. No key events reach this state or plain_, which is why
    // translate() can be const.
    if (shifted_) xkb_state_update_mask(shifted_.get(), shiftMask, 0, 0, 0, 0, 0);
    keysymKeys_.clear();
    const xkb_keycode_t min = xkb_keymap_min_keycode(keymap), max = xkb_keymap_max_keycode(keymap);
    // The unshifted pass comes first and try_emplace keeps the first entry, so a keysym reachable
    // both ways is typed without Shift, and among equals the lowest key code wins.
    for (bool wantShift : {false, true}) {
        for (xkb_keycode_t kc = min; kc <= max && kc >= kXkbOffset; ++kc) {
            if (xkb_keymap_num_layouts_for_key(keymap, kc) == 0) continue;
            const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap, kc, 0);
            for (xkb_level_index_t level = 0; level < levels; ++level) {
                const xkb_keysym_t* syms = nullptr;
                // A level with no keysym, or with several at once, cannot stand for a single one
                // and is passed over.
                if (xkb_keymap_key_get_syms_by_level(keymap, kc, 0, level, &syms) != 1) continue;
                xkb_mod_mask_t masks[8];
                const std::size_t n = xkb_keymap_key_get_mods_for_level(keymap, kc, 0, level, masks, 8);
                bool usable = false;
                // The match is exact: a level reached only with AltGr fits neither pass. On a US
                // layout, key code 38 gives a as {30, false} and A as {30, true}.
                for (std::size_t i = 0; i < n; ++i)
                    usable = usable || masks[i] == (wantShift ? shiftMask : 0u);
                if (usable) keysymKeys_.try_emplace(syms[0], int(kc) - kXkbOffset, wantShift);
            }
        }
    }
}

std::optional<std::u16string> Keymap::translate(std::uint16_t macKeyCode, bool shift) const {
    if (!keymap_) return std::nullopt;
    auto evdev = EvdevKeyMap::evdevCode(macKeyCode);
    if (!evdev) return std::u16string();
    xkb_state* state = shift ? shifted_.get() : plain_.get();
    if (!state) return std::nullopt;
    std::uint32_t cp = xkb_state_key_get_utf32(state, xkb_keycode_t(*evdev + kXkbOffset));
    if (cp == 0) return std::u16string();
    if (cp >= 0x10000) {
        // Beyond the 16-bit range a surrogate pair is needed: U+1F600 leaves 0xF600, whose upper
        // bits give 0xD83D and lower ten bits 0xDE00.
        cp -= 0x10000;
        return std::u16string{char16_t(0xD800 + (cp >> 10)), char16_t(0xDC00 + (cp & 0x3FF))};
    }
    return std::u16string(1, char16_t(cp));
}

std::optional<std::pair<int, bool>> Keymap::keyFor(std::uint32_t keysym) const {
    auto found = keysymKeys_.find(keysym);
    if (found == keysymKeys_.end()) return std::nullopt;
    return found->second;
}

// The key is applied before the masks are read, so pressing Shift reports it as depressed at once
// and releasing it clears it. The state remembers earlier keys, so both presses and releases have
// to be passed in.
Keymap::Modifiers Keymap::deviceKey(int evdev, bool down) {
    if (!device_) return {};
    xkb_state_update_key(device_.get(), xkb_keycode_t(evdev + kXkbOffset), down ? XKB_KEY_DOWN : XKB_KEY_UP);
    return {xkb_state_serialize_mods(device_.get(), XKB_STATE_MODS_DEPRESSED),
            xkb_state_serialize_mods(device_.get(), XKB_STATE_MODS_LATCHED),
            xkb_state_serialize_mods(device_.get(), XKB_STATE_MODS_LOCKED),
            xkb_state_serialize_layout(device_.get(), XKB_STATE_LAYOUT_EFFECTIVE)};
}

std::vector<int> Keymap::spareKeys() const {
    std::vector<int> out;
    if (!keymap_) return out;
    xkb_keymap* keymap = keymap_.get();
    // Evdev codes below 256 only: the virtual keyboard and the clients' keymaps agree
    // on those. Low codes (the main block) are skipped even when blank.
    for (xkb_keycode_t kc = std::max<xkb_keycode_t>(xkb_keymap_min_keycode(keymap), 8 + 120);
         kc <= std::min<xkb_keycode_t>(xkb_keymap_max_keycode(keymap), 255); ++kc) {
        // The bounds are XKB codes, 128 to 255, so the evdev codes returned run from 120 to 247.
        if (xkb_keymap_num_layouts_for_key(keymap, kc) == 0) out.push_back(int(kc) - kXkbOffset);
    }
    return out;
}

std::optional<std::string> Keymap::withBindings(
    const std::vector<std::pair<int, std::uint32_t>>& bindings) const {
    if (!keymap_) return std::nullopt;
    std::string text = text_;
    std::string keycodes, symbols;
    for (const auto& [evdev, keysym] : bindings) {
        const xkb_keycode_t kc = xkb_keycode_t(evdev + kXkbOffset);
        std::string name;
        if (const char* n = xkb_keymap_key_get_name(keymap_.get(), kc)) {
            name = n;
        } else {
            char buf[16];
            // A code without a name gets one made from its number, as the symbols section refers
            // to keys by name: evdev 190 is XKB code 198 and becomes Q198.
            std::snprintf(buf, sizeof buf, "Q%03u", unsigned(kc));
            name = buf;
            keycodes += "\t<" + name + "> = " + std::to_string(kc) + ";\n";
        }
        char sym[64];
        if (xkb_keysym_get_name(keysym, sym, sizeof sym) <= 0) return std::nullopt;
        symbols += "\tkey <" + name + "> { [ " + sym + " ] };\n";
    }
    // Symbols first: inserting keycodes moves what follows.
    auto syms = section(text, "xkb_symbols");
    if (!syms) return std::nullopt;
    text.insert(syms->second, symbols);
    if (!keycodes.empty()) {
        auto codes = section(text, "xkb_keycodes");
        if (!codes) return std::nullopt;
        text.insert(codes->second, keycodes);
    }
    // Compiling in a scratch Keymap leaves this one untouched, and the text returned is
    // xkbcommon's normalised form, not the spliced one.
    Keymap check;
    if (!check.load(text)) return std::nullopt;
    return check.text();
}

}  // namespace quorvel::wayland
