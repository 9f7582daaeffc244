#pragma once

// Typing Unicode text on X11: each character through the key and shift level that
// produce it in the current keymap, or else on a spare key code (one the keymap gives
// no symbol and no macOS key code reaches) bound to the character's keysym for the
// time being.
//
// Clients translate a key event when they read it, which may be well after it was
// sent; a spare rebound before that makes them read the new character. So every such
// blank key code the server has is a spare, a binding is reused only once it has not been
// pressed for `reuseAfterSeconds`, and when every spare is younger than that the
// typing waits (with the caller's lock released) until the oldest one may be reused.
// Bindings idle for `idleSeconds` are put back to no symbol by the watcher: long enough
// for a client that was busy for a few seconds to read the presses still queued for it
// (put back sooner, they read as no character at all: with 2 s, a reader behind 20,000
// characters typed in a row lost 7-64 of them in a sanitizer build).
//
// Called under X11EventServices' lock; spareCodes() may be read without it. Include
// only from platform/linux/x11 sources (it brings in Xlib).

// The interface first: Xlib's macros (KeyPress, None, ...) would break it.
// clang-format off
#include "platform/event_services.h"
// clang-format on

#include <X11/Xlib.h>

#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/linux/x11/x11_keymap.h"

namespace quorvel::x11 {

class TextTyper {
public:
    static constexpr double reuseAfterSeconds = 1.0;
    static constexpr double idleSeconds = 10.0;

    TextTyper(Display* display, const Keymap& keymap);

    // Finds the blank key codes anew after a keymap change; our own bindings that the
    // keymap still holds stay.
    void rebuildSpares();
    std::set<KeyCode> spareCodes() const;

    // Types the units with no modifier held (see EventServices::postText). `lock` is
    // the caller's, held on entry and on return, released while waiting for a spare.
    void typeUnits(std::u16string_view units, std::unique_lock<std::mutex>& lock);
    // The key for a keysym: from the keymap, else a spare bound to it (waiting for one
    // as typeUnits does).
    std::optional<std::pair<KeyCode, bool>> keyFor(KeySym keysym, std::unique_lock<std::mutex>& lock);

    // Puts spares idle for `idle` seconds back to no symbol; true while a binding remains.
    bool releaseIdleSpares(double idle);

private:
    struct Spare {
        KeyCode code = 0;
        KeySym bound = NoSymbol;
        double lastUsed = -1e9;
    };
    void typeKeysym(KeySym keysym, std::unique_lock<std::mutex>& lock);
    void typeCodePoint(char32_t cp, std::unique_lock<std::mutex>& lock);

    Display* display_;
    const Keymap& keymap_;
    std::vector<Spare> spares_;
    char16_t pendingHighSurrogate_ = 0;

    mutable std::mutex spareCodesMutex_;  // guards spareCodes_ only
    std::set<KeyCode> spareCodes_;
};

}  // namespace quorvel::x11
