#include "platform/linux/x11/x11_text_typer.h"

#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/linux/input/evdev_key_map.h"

namespace quorvel::x11 {

namespace {

double monotonicSeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

TextTyper::TextTyper(Display* display, const Keymap& keymap) : display_(display), keymap_(keymap) {}

void TextTyper::rebuildSpares() {
    const int first = keymap_.minKeycode(), last = keymap_.maxKeycode();
    int perCode = 0;
    CHandle<KeySym, XFree> syms(
        XGetKeyboardMapping(display_, static_cast<KeyCode>(first), last - first + 1, &perCode));
    std::vector<Spare> kept;
    if (syms != nullptr) {
        for (int code = first; code <= last; ++code) {
            const KeySym* row = syms.get() + static_cast<std::ptrdiff_t>(code - first) * perCode;
            bool blank = true;
            for (int i = 0; i < perCode; ++i) blank = blank && row[i] == NoSymbol;
            // A key the phone can press is never a spare: its binding would show in
            // the layout table (and so look like a layout change), and pressing it
            // would type whatever character it was last bound to.
            if (EvdevKeyMap::hasMacKey(code - EvdevKeyMap::kXkbOffset)) continue;
            auto ours =
                std::find_if(spares_.begin(), spares_.end(), [&](const Spare& s) { return s.code == code; });
            if (ours != spares_.end() && ours->bound != NoSymbol && row[0] == ours->bound)
                kept.push_back(*ours);
            else if (blank)
                kept.push_back(Spare{static_cast<KeyCode>(code), NoSymbol, -1e9});
        }
    }
    spares_ = std::move(kept);
    std::lock_guard guard(spareCodesMutex_);
    spareCodes_.clear();
    for (const Spare& s : spares_) spareCodes_.insert(s.code);
}

std::set<KeyCode> TextTyper::spareCodes() const {
    std::lock_guard guard(spareCodesMutex_);
    return spareCodes_;
}

std::optional<std::pair<KeyCode, bool>> TextTyper::keyFor(KeySym keysym, std::unique_lock<std::mutex>& lock) {
    for (;;) {
        double now = monotonicSeconds();
        for (Spare& s : spares_) {
            if (s.bound == keysym) {
                s.lastUsed = now;
                return std::pair{s.code, false};
            }
        }
        if (auto key = keymap_.keyFor(keysym)) return key;
        if (spares_.empty()) return std::nullopt;
        // A free spare, else the one pressed longest ago.
        Spare* spare = &*std::min_element(spares_.begin(), spares_.end(), [](const Spare& a, const Spare& b) {
            if ((a.bound == NoSymbol) != (b.bound == NoSymbol)) return a.bound == NoSymbol;
            return a.lastUsed < b.lastUsed;
        });
        double wait = spare->bound == NoSymbol ? 0 : spare->lastUsed + reuseAfterSeconds - now;
        if (wait <= 0) {
            KeySym syms[2] = {keysym, keysym};
            XChangeKeyboardMapping(display_, spare->code, 2, syms, 1);
            spare->bound = keysym;
            spare->lastUsed = now;
            return std::pair{spare->code, false};
        }
        // Every spare may still be unread by some client: what was typed goes out
        // first, and the choice is made again afterwards (the keymap may have changed).
        XFlush(display_);
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::duration<double>(std::min(wait, reuseAfterSeconds)));
        lock.lock();
    }
}

bool TextTyper::releaseIdleSpares(double idle) {
    double now = monotonicSeconds();
    bool changed = false, remaining = false;
    for (Spare& s : spares_) {
        if (s.bound == NoSymbol) continue;
        if (now - s.lastUsed >= idle) {
            KeySym none = NoSymbol;
            XChangeKeyboardMapping(display_, s.code, 1, &none, 1);
            s.bound = NoSymbol;
            changed = true;
        } else {
            remaining = true;
        }
    }
    if (changed) XFlush(display_);
    return remaining;
}

// Types one keysym while no controlled modifier is down (typeUnits saw to that): shift
// is pressed around the key when its level needs it.
void TextTyper::typeKeysym(KeySym keysym, std::unique_lock<std::mutex>& lock) {
    auto key = keyFor(keysym, lock);
    if (!key) return;
    const auto& shiftKeys = keymap_.modifierKeys(kShift);
    KeyCode shift = key->second && !shiftKeys.empty() ? shiftKeys.front() : 0;
    if (shift) fakeKey(display_, shift, true);
    fakeKey(display_, key->first, true);
    fakeKey(display_, key->first, false);
    if (shift) fakeKey(display_, shift, false);
}

void TextTyper::typeCodePoint(char32_t cp, std::unique_lock<std::mutex>& lock) {
    if (cp == U'\t') {
        typeKeysym(XK_Tab, lock);
        return;
    }
    // Line breaks are Return presses of the injector; other control characters type
    // nothing.
    if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) return;
    KeySym keysym = xkb_utf32_to_keysym(static_cast<std::uint32_t>(cp));
    if (keysym != NoSymbol) typeKeysym(keysym, lock);
}

void TextTyper::typeUnits(std::u16string_view units, std::unique_lock<std::mutex>& lock) {
    // Text is typed with no modifier held; what was held is put back at the end.
    ModifierChange change(display_, keymap_, ModifierKeys{});
    for (char16_t unit : units) {
        if (pendingHighSurrogate_ != 0) {
            char16_t high = pendingHighSurrogate_;
            pendingHighSurrogate_ = 0;
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                typeCodePoint(0x10000 + ((char32_t(high) - 0xD800) << 10) + (char32_t(unit) - 0xDC00), lock);
                continue;
            }
            typeCodePoint(0xFFFD, lock);
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            pendingHighSurrogate_ = unit;  // the rest of the pair may come in the next call
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            typeCodePoint(0xFFFD, lock);
        } else {
            typeCodePoint(unit, lock);
        }
    }
}

}  // namespace quorvel::x11
