#include "platform/linux/x11/x11_event_services.h"

#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/dpms.h>
#include <X11/keysym.h>
#include <linux/input-event-codes.h>
#include <poll.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>

#include "kit/dispatch/task_pool.h"
#include "kit/log/log.h"
#include "platform/linux/x11/evdev_key_map.h"
#include "platform/linux/freedesktop/session_lock.h"
#include "platform/linux/x11/x11_display.h"
#include "platform/linux/x11/xsettings.h"

namespace quorvel {

namespace {

constexpr std::string_view kCategory = "input";

// How long a spare key code keeps a borrowed keysym after its last use.
constexpr double kSpareIdleSeconds = 2.0;
// How long a read double-click interval is trusted before it is read again.
constexpr double kDoubleClickCacheSeconds = 2.0;

double monotonicSeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

int clampToInt(double v) {
    if (!(v == v)) return 0;
    return static_cast<int>(std::clamp(std::round(v), -1e9, 1e9));
}

// The modifiers the injector controls, as X modifier indices.
enum Modifier { kShift, kControl, kAlt, kSuper, kModifierCount };
constexpr int kModifierIndex[kModifierCount] = {ShiftMapIndex, ControlMapIndex, Mod1MapIndex, Mod4MapIndex};
constexpr int kCanonicalEvdev[kModifierCount] = {KEY_LEFTSHIFT, KEY_LEFTCTRL, KEY_LEFTALT, KEY_LEFTMETA};

bool isModifierMacKey(std::uint16_t code) {
    return code == 54 || code == 55 || (code >= 56 && code <= 62 && code != 57);
}

// What the server's keymap types on each macOS key now, to tell a real layout change
// from a notification that changed nothing the layout table shows.
class KeymapFingerprint {
public:
    explicit KeymapFingerprint(Display* display) : xcb_(XGetXCBConnection(display)) {
        if (xkb_x11_setup_xkb_extension(xcb_, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                        XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr,
                                        nullptr)) {
            context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
            deviceId_ = xkb_x11_get_core_keyboard_device_id(xcb_);
        }
    }
    ~KeymapFingerprint() {
        if (context_) xkb_context_unref(context_);
    }
    KeymapFingerprint(const KeymapFingerprint&) = delete;
    KeymapFingerprint& operator=(const KeymapFingerprint&) = delete;

    // True when what the keys type differs from the last call (or cannot be read).
    bool changed() {
        if (context_ == nullptr || deviceId_ < 0) return true;
        xkb_keymap* keymap =
            xkb_x11_keymap_new_from_device(context_, xcb_, deviceId_, XKB_KEYMAP_COMPILE_NO_FLAGS);
        if (keymap == nullptr) return true;
        // What each macOS key types, unshifted and shifted, on the effective group:
        // exactly what the layout table is made of.
        std::u32string current;
        xkb_state* server = xkb_x11_state_new_from_device(keymap, xcb_, deviceId_);
        xkb_layout_index_t group =
            server ? xkb_state_serialize_layout(server, XKB_STATE_LAYOUT_EFFECTIVE) : 0;
        if (server) xkb_state_unref(server);
        xkb_mod_index_t shiftIndex = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_SHIFT);
        xkb_mod_mask_t shiftMask = shiftIndex == XKB_MOD_INVALID ? 0 : (1u << shiftIndex);
        current.push_back(group);
        for (xkb_mod_mask_t mods : {xkb_mod_mask_t{0}, shiftMask}) {
            xkb_state* state = xkb_state_new(keymap);
            if (state == nullptr) continue;
            xkb_state_update_mask(state, mods, 0, 0, 0, 0, group);
            for (std::uint16_t mac = 0; mac < 128; ++mac) {
                auto evdev = EvdevKeyMap::evdevCode(mac);
                current.push_back(
                    evdev ? xkb_state_key_get_utf32(
                                state, static_cast<xkb_keycode_t>(*evdev + EvdevKeyMap::kX11Offset))
                          : 0);
            }
            xkb_state_unref(state);
        }
        xkb_keymap_unref(keymap);
        bool differs = current != last_;
        last_ = std::move(current);
        return differs;
    }

private:
    xcb_connection_t* xcb_;
    xkb_context* context_ = nullptr;
    std::int32_t deviceId_ = -1;
    std::u32string last_;
};

}  // namespace

struct X11EventServices::State {
    Display* display = nullptr;
    Display* watchDisplay = nullptr;
    xcb_connection_t* xcb = nullptr;
    int screen = 0;
    Window root = None;
    int minKeycode = 8, maxKeycode = 255;
    bool hasXTest = false;

    // Global display space: root coordinates minus the primary monitor's origin.
    int originX = 0, originY = 0;

    // xkbcommon view of the server's keymap, reloaded when the generation moves.
    xkb_context* context = nullptr;
    std::int32_t deviceId = -1;
    xkb_keymap* keymap = nullptr;
    xkb_state* plain = nullptr;
    xkb_state* shifted = nullptr;
    std::uint64_t loadedGeneration = 0;
    xkb_mod_mask_t shiftMask = 0;
    // Keysym to the key code typing it on the current group, and whether it needs shift.
    std::unordered_map<xkb_keysym_t, std::pair<KeyCode, bool>> keysymKeys;
    // Key codes carrying each controlled modifier, the canonical key first.
    std::array<std::vector<KeyCode>, kModifierCount> modifierKeys;

    struct Spare {
        KeyCode code = 0;
        KeySym bound = NoSymbol;
        double lastUsed = 0;
    };
    std::vector<Spare> spares;
    // Guarded by its own lock so the watcher can read it without the main one.
    std::mutex spareCodesMutex;
    std::set<KeyCode> spareCodes;

    double scrollRemainderY = 0, scrollRemainderX = 0;
    char16_t pendingHighSurrogate = 0;
    bool lastWasCarriageReturn = false;

    std::optional<double> doubleClick;
    double doubleClickReadAt = -1e9;

    ~State() {
        if (plain) xkb_state_unref(plain);
        if (shifted) xkb_state_unref(shifted);
        if (keymap) xkb_keymap_unref(keymap);
        if (context) xkb_context_unref(context);
    }

    // ---------------------------------------------------------------- keymap

    void ensureKeymap(std::uint64_t generation) {
        if (loadedGeneration == generation) return;
        loadedGeneration = generation;
        // The core view (modifier keys, spare key codes) does not need xkbcommon.
        rebuildModifierKeys();
        rebuildSpares();
        if (context == nullptr) return;
        xkb_keymap* fresh =
            xkb_x11_keymap_new_from_device(context, xcb, deviceId, XKB_KEYMAP_COMPILE_NO_FLAGS);
        if (fresh == nullptr) {
            loadedGeneration = 0;  // try again on the next use
            return;
        }
        xkb_state* serverState = xkb_x11_state_new_from_device(fresh, xcb, deviceId);
        xkb_layout_index_t group =
            serverState ? xkb_state_serialize_layout(serverState, XKB_STATE_LAYOUT_EFFECTIVE) : 0;
        if (serverState) xkb_state_unref(serverState);
        if (plain) xkb_state_unref(plain);
        if (shifted) xkb_state_unref(shifted);
        if (keymap) xkb_keymap_unref(keymap);
        keymap = fresh;
        plain = xkb_state_new(keymap);
        shifted = xkb_state_new(keymap);
        xkb_mod_index_t shiftIndex = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_SHIFT);
        shiftMask = shiftIndex == XKB_MOD_INVALID ? 0 : (1u << shiftIndex);
        xkb_state_update_mask(plain, 0, 0, 0, 0, 0, group);
        xkb_state_update_mask(shifted, shiftMask, 0, 0, 0, 0, group);
        rebuildKeysymKeys(group);
    }

    void rebuildKeysymKeys(xkb_layout_index_t group) {
        keysymKeys.clear();
        std::set<KeyCode> spareSet;
        for (const Spare& s : spares) spareSet.insert(s.code);
        for (bool wantShift : {false, true}) {
            for (int code = minKeycode; code <= maxKeycode; ++code) {
                if (spareSet.contains(static_cast<KeyCode>(code))) continue;
                auto kc = static_cast<xkb_keycode_t>(code);
                xkb_layout_index_t layouts = xkb_keymap_num_layouts_for_key(keymap, kc);
                if (layouts == 0) continue;
                xkb_layout_index_t layout = group < layouts ? group : 0;
                xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap, kc, layout);
                for (xkb_level_index_t level = 0; level < levels; ++level) {
                    const xkb_keysym_t* syms = nullptr;
                    if (xkb_keymap_key_get_syms_by_level(keymap, kc, layout, level, &syms) != 1) continue;
                    xkb_mod_mask_t masks[8];
                    std::size_t n = xkb_keymap_key_get_mods_for_level(keymap, kc, layout, level, masks, 8);
                    bool usable = false;
                    for (std::size_t i = 0; i < n; ++i)
                        usable = usable || masks[i] == (wantShift ? shiftMask : 0u);
                    if (usable) keysymKeys.try_emplace(syms[0], static_cast<KeyCode>(code), wantShift);
                }
            }
        }
    }

    void rebuildModifierKeys() {
        for (auto& keys : modifierKeys) keys.clear();
        XModifierKeymap* map = XGetModifierMapping(display);
        if (map == nullptr) return;
        for (int m = 0; m < kModifierCount; ++m) {
            auto canonical = static_cast<KeyCode>(kCanonicalEvdev[m] + EvdevKeyMap::kX11Offset);
            for (int i = 0; i < map->max_keypermod; ++i) {
                KeyCode code = map->modifiermap[kModifierIndex[m] * map->max_keypermod + i];
                if (code == 0) continue;
                if (code == canonical)
                    modifierKeys[m].insert(modifierKeys[m].begin(), code);
                else
                    modifierKeys[m].push_back(code);
            }
        }
        XFreeModifiermap(map);
    }

    // Spare key codes: ones the keymap gives no symbol at all. Our own bindings stay
    // spares while the keymap keeps them; a new keymap from elsewhere drops them.
    void rebuildSpares() {
        int perCode = 0;
        int count = maxKeycode - minKeycode + 1;
        KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(minKeycode), count, &perCode);
        std::vector<Spare> kept;
        std::vector<KeyCode> empty;
        if (syms != nullptr) {
            for (int code = maxKeycode; code >= minKeycode; --code) {
                const KeySym* row = syms + static_cast<std::ptrdiff_t>(code - minKeycode) * perCode;
                bool blank = true;
                for (int i = 0; i < perCode; ++i) blank = blank && row[i] == NoSymbol;
                auto ours = std::find_if(spares.begin(), spares.end(),
                                         [&](const Spare& s) { return s.code == code; });
                if (ours != spares.end() && ours->bound != NoSymbol && row[0] == ours->bound)
                    kept.push_back(*ours);
                else if (blank)
                    empty.push_back(static_cast<KeyCode>(code));
            }
            XFree(syms);
        }
        for (KeyCode code : empty) {
            if (kept.size() >= 16) break;
            kept.push_back(Spare{code, NoSymbol, 0});
        }
        spares = std::move(kept);
        std::lock_guard lock(spareCodesMutex);
        spareCodes.clear();
        for (const Spare& s : spares) spareCodes.insert(s.code);
    }

    // ---------------------------------------------------------------- keys

    bool validKeycode(int code) const { return code >= minKeycode && code <= maxKeycode; }

    void fakeKey(KeyCode code, bool down) {
        XTestFakeKeyEvent(display, code, down ? True : False, CurrentTime);
    }

    struct ModifierChange {
        std::vector<KeyCode> pressed, released;
    };

    // Presses and releases modifier keys so that exactly `wanted` are down.
    ModifierChange setModifiers(const std::array<bool, kModifierCount>& wanted) {
        ModifierChange change;
        char keys[32] = {};
        XQueryKeymap(display, keys);
        auto isDown = [&](KeyCode code) { return (keys[code / 8] >> (code % 8)) & 1; };
        for (int m = 0; m < kModifierCount; ++m) {
            std::vector<KeyCode> held;
            for (KeyCode code : modifierKeys[m])
                if (isDown(code)) held.push_back(code);
            if (wanted[m] && held.empty() && !modifierKeys[m].empty()) {
                fakeKey(modifierKeys[m].front(), true);
                change.pressed.push_back(modifierKeys[m].front());
            } else if (!wanted[m]) {
                for (KeyCode code : held) {
                    fakeKey(code, false);
                    change.released.push_back(code);
                }
            }
        }
        return change;
    }

    void restoreModifiers(const ModifierChange& change) {
        for (auto it = change.pressed.rbegin(); it != change.pressed.rend(); ++it) fakeKey(*it, false);
        for (KeyCode code : change.released) fakeKey(code, true);
    }

    void pressWithModifiers(KeyCode code, bool down, const std::array<bool, kModifierCount>& wanted) {
        ModifierChange change = setModifiers(wanted);
        fakeKey(code, down);
        restoreModifiers(change);
    }

    // The key code for a keysym: from the keymap, else a spare one bound to it.
    std::optional<std::pair<KeyCode, bool>> keyForKeysym(KeySym keysym) {
        for (Spare& s : spares) {
            if (s.bound == keysym) {
                s.lastUsed = monotonicSeconds();
                return std::pair{s.code, false};
            }
        }
        if (auto found = keysymKeys.find(static_cast<xkb_keysym_t>(keysym)); found != keysymKeys.end())
            return found->second;
        if (spares.empty()) return std::nullopt;
        // The least recently used spare takes the new keysym.
        Spare* spare = &*std::min_element(spares.begin(), spares.end(), [](const Spare& a, const Spare& b) {
            return a.lastUsed < b.lastUsed;
        });
        KeySym syms[2] = {keysym, keysym};
        XChangeKeyboardMapping(display, spare->code, 2, syms, 1);
        spare->bound = keysym;
        spare->lastUsed = monotonicSeconds();
        return std::pair{spare->code, false};
    }

    // Puts spare key codes idle for `idleSeconds` back to no symbol; true when a
    // binding remains.
    bool releaseIdleSpares(double idleSeconds) {
        double now = monotonicSeconds();
        bool changed = false, remaining = false;
        for (Spare& s : spares) {
            if (s.bound == NoSymbol) continue;
            if (now - s.lastUsed >= idleSeconds) {
                KeySym none = NoSymbol;
                XChangeKeyboardMapping(display, s.code, 1, &none, 1);
                s.bound = NoSymbol;
                changed = true;
            } else {
                remaining = true;
            }
        }
        if (changed) XFlush(display);
        return remaining;
    }

    // Types one keysym while no controlled modifier is down (typeUnits saw to that):
    // shift is pressed around the key when its level needs it.
    void typeKeysym(KeySym keysym) {
        auto key = keyForKeysym(keysym);
        if (!key) return;
        KeyCode shift = key->second && !modifierKeys[kShift].empty() ? modifierKeys[kShift].front() : 0;
        if (shift) fakeKey(shift, true);
        fakeKey(key->first, true);
        fakeKey(key->first, false);
        if (shift) fakeKey(shift, false);
    }

    void typeCodePoint(char32_t cp) {
        bool afterCR = lastWasCarriageReturn;
        lastWasCarriageReturn = cp == U'\r';
        KeySym keysym = NoSymbol;
        if (cp == U'\r' || (cp == U'\n' && !afterCR)) {
            keysym = XK_Return;
        } else if (cp == U'\n') {
            return;  // the line feed of a CR LF pair: Return was already pressed
        } else if (cp == U'\t') {
            keysym = XK_Tab;
        } else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
            return;  // other control characters type nothing
        } else {
            keysym = xkb_utf32_to_keysym(static_cast<std::uint32_t>(cp));
        }
        if (keysym != NoSymbol) typeKeysym(keysym);
    }

    void typeUnits(const std::u16string& units) {
        // Text is typed with no modifier held; what was held is put back at the end.
        ModifierChange change = setModifiers({});
        for (char16_t unit : units) {
            if (pendingHighSurrogate != 0) {
                char16_t high = pendingHighSurrogate;
                pendingHighSurrogate = 0;
                if (unit >= 0xDC00 && unit <= 0xDFFF) {
                    typeCodePoint(0x10000 + ((char32_t(high) - 0xD800) << 10) + (char32_t(unit) - 0xDC00));
                    continue;
                }
                typeCodePoint(0xFFFD);
            }
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                // The rest of the pair may come in the next event.
                pendingHighSurrogate = unit;
            } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                typeCodePoint(0xFFFD);
            } else {
                typeCodePoint(unit);
            }
        }
        restoreModifiers(change);
    }

    // ---------------------------------------------------------------- displays

    std::vector<DisplayRect> monitors() {
        std::vector<DisplayRect> rects;
        int primaryIndex = -1;
        int count = 0;
        XRRMonitorInfo* infos = XRRGetMonitors(display, root, False, &count);
        for (int i = 0; i < count; ++i) {
            if (infos[i].width <= 0 || infos[i].height <= 0) continue;
            if (infos[i].primary && primaryIndex < 0) primaryIndex = static_cast<int>(rects.size());
            rects.push_back(
                {double(infos[i].x), double(infos[i].y), double(infos[i].width), double(infos[i].height)});
        }
        if (infos) XRRFreeMonitors(infos);
        if (rects.empty()) {
            rects.push_back(
                {0, 0, double(DisplayWidth(display, screen)), double(DisplayHeight(display, screen))});
        }
        const DisplayRect& primary = rects[primaryIndex < 0 ? 0 : static_cast<std::size_t>(primaryIndex)];
        originX = static_cast<int>(primary.x);
        originY = static_cast<int>(primary.y);
        for (DisplayRect& r : rects) {
            r.x -= originX;
            r.y -= originY;
        }
        return rects;
    }
};

// ------------------------------------------------------------------------------------

X11EventServices::CommandKey X11EventServices::commandKeyFrom(const UserDefaults* defaults) {
    if (defaults == nullptr) return CommandKey::control;
    auto value = defaults->stringForKey("commandKey");
    return value && *value == "super" ? CommandKey::super : CommandKey::control;
}

std::shared_ptr<X11EventServices> X11EventServices::open(const UserDefaults* defaults,
                                                         const std::string& displayName) {
    x11::DisplayHandle display = x11::openDisplay(displayName);
    if (display == nullptr) return nullptr;
    x11::DisplayHandle watchDisplay = x11::openDisplay(displayName);
    return std::make_shared<X11EventServices>(Tag{}, display.release(), watchDisplay.release(),
                                              commandKeyFrom(defaults));
}

X11EventServices::X11EventServices(Tag, _XDisplay* display, _XDisplay* watchDisplay, CommandKey commandKey)
    : state_(std::make_unique<State>()), commandKey_(commandKey) {
    State& s = *state_;
    s.display = display;
    s.watchDisplay = watchDisplay;
    s.xcb = XGetXCBConnection(display);
    s.screen = DefaultScreen(display);
    s.root = RootWindow(display, s.screen);
    XDisplayKeycodes(display, &s.minKeycode, &s.maxKeycode);
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    s.hasXTest = XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor);
    // Our fake events must not be held back by a grab another client holds.
    if (s.hasXTest)
        XTestGrabControl(display, True);
    else
        log(LogLevel::error, kCategory, "the X server has no XTEST extension: input cannot be injected");

    std::uint16_t xkbMajor = 0, xkbMinor = 0;
    std::uint8_t baseEvent = 0, baseError = 0;
    if (xkb_x11_setup_xkb_extension(s.xcb, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                    XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, &xkbMajor, &xkbMinor, &baseEvent,
                                    &baseError)) {
        s.context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        s.deviceId = xkb_x11_get_core_keyboard_device_id(s.xcb);
        if (s.deviceId < 0 && s.context) {
            xkb_context_unref(s.context);
            s.context = nullptr;
        }
    }
    s.monitors();
    s.ensureKeymap(keymapGeneration_.load());

    if (watchDisplay != nullptr && ::pipe(stopPipe_) == 0) watcher_ = std::thread([this] { watch(); });
}

X11EventServices::~X11EventServices() {
    if (watcher_.joinable()) {
        char byte = 0;
        [[maybe_unused]] auto n = ::write(stopPipe_[1], &byte, 1);
        watcher_.join();
    }
    for (int fd : stopPipe_)
        if (fd >= 0) ::close(fd);
    std::lock_guard lock(mutex_);
    State& s = *state_;
    s.releaseIdleSpares(0);
    XSync(s.display, False);
    if (s.watchDisplay) XCloseDisplay(s.watchDisplay);
    Display* display = s.display;
    state_.reset();
    XCloseDisplay(display);
}

// The watcher reads keyboard and layout change notifications on its own connection,
// and puts idle spare key codes back.
void X11EventServices::watch() {
    Display* watchDisplay = state_->watchDisplay;
    int opcode = 0, eventBase = 0, errorBase = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    bool xkb = XkbQueryExtension(watchDisplay, &opcode, &eventBase, &errorBase, &major, &minor);
    if (xkb) {
        XkbSelectEvents(watchDisplay, XkbUseCoreKbd, XkbNewKeyboardNotifyMask | XkbMapNotifyMask,
                        XkbNewKeyboardNotifyMask | XkbMapNotifyMask);
        XkbSelectEventDetails(watchDisplay, XkbUseCoreKbd, XkbStateNotify, XkbGroupStateMask,
                              XkbGroupStateMask);
    }
    XFlush(watchDisplay);
    KeymapFingerprint watchedKeymap(watchDisplay);
    watchedKeymap.changed();
    bool sparesBound = false;
    for (;;) {
        pollfd fds[2] = {{ConnectionNumber(watchDisplay), POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        int ready = ::poll(fds, 2, sparesBound ? 250 : 1000);
        if (ready < 0 && errno != EINTR) return;
        if (fds[1].revents != 0) return;
        if (fds[0].revents & (POLLERR | POLLHUP)) return;
        bool changed = false;
        while (XPending(watchDisplay) > 0) {
            XEvent event;
            XNextEvent(watchDisplay, &event);
            if (!xkb || event.type != eventBase) continue;
            const auto& any = reinterpret_cast<const XkbAnyEvent&>(event);
            if (any.xkb_type == XkbMapNotify) {
                const auto& map = reinterpret_cast<const XkbMapNotifyEvent&>(event);
                // A change of our own spare key codes only is no layout change.
                std::lock_guard lock(state_->spareCodesMutex);
                auto within = [&](int first, int count) {
                    for (int code = first; code < first + count; ++code)
                        if (!state_->spareCodes.contains(static_cast<KeyCode>(code))) return false;
                    return true;
                };
                bool ours = (map.changed & (XkbKeyTypesMask | XkbVirtualModsMask)) == 0 &&
                            within(map.first_key_sym, map.num_key_syms) &&
                            within(map.first_key_act, map.num_key_acts) &&
                            within(map.first_key_behavior, map.num_key_behaviors) &&
                            within(map.first_key_explicit, map.num_key_explicit) &&
                            within(map.first_modmap_key, map.num_modmap_keys) &&
                            within(map.first_vmodmap_key, map.num_vmodmap_keys);
                if (!ours) changed = true;
            } else if (any.xkb_type == XkbNewKeyboardNotify || any.xkb_type == XkbStateNotify) {
                changed = true;
            }
        }
        {
            std::lock_guard lock(mutex_);
            sparesBound = state_->releaseIdleSpares(kSpareIdleSeconds);
        }
        // The X server also announces a new keyboard whenever input switches between
        // devices (the real keyboard and XTEST's), usually with the same keymap: only
        // what changes the layout table is announced.
        if (changed) {
            keymapGeneration_.fetch_add(1);  // the posting side reloads its keymap
            if (watchedKeymap.changed()) announceLayoutChange();
        }
    }
}

// The handler runs as a task of the shared pool, never on the watcher thread: what it
// holds may be the last reference to whoever owns these services, and their
// destruction joins the watcher.
void X11EventServices::announceLayoutChange() {
    std::function<void()> handler;
    {
        std::lock_guard lock(handlerMutex_);
        handler = layoutChanged_;
    }
    if (handler) TaskPool::run(std::move(handler));
}

// ---------------------------------------------------------------- posting

bool X11EventServices::postMouseEvent(const MouseEvent& event) {
    std::lock_guard lock(mutex_);
    State& s = *state_;
    if (!s.hasXTest) return false;
    int x = clampToInt(event.location.x + s.originX);
    int y = clampToInt(event.location.y + s.originY);
    XTestFakeMotionEvent(s.display, s.screen, x, y, CurrentTime);
    unsigned int button = event.button == MouseButton::left ? Button1 : Button3;
    switch (event.type) {
        case MouseEventType::leftMouseDown:
        case MouseEventType::rightMouseDown:
            XTestFakeButtonEvent(s.display, button, True, CurrentTime);
            break;
        case MouseEventType::leftMouseUp:
        case MouseEventType::rightMouseUp:
            XTestFakeButtonEvent(s.display, button, False, CurrentTime);
            break;
        case MouseEventType::mouseMoved:
        case MouseEventType::leftMouseDragged:
        case MouseEventType::rightMouseDragged:
            break;  // X tracks held buttons itself: a motion with a button down is a drag
    }
    XFlush(s.display);
    return true;
}

bool X11EventServices::postScrollEvent(const ScrollEvent& event) {
    std::lock_guard lock(mutex_);
    State& s = *state_;
    if (!s.hasXTest) return false;
    auto clicks = [](double& remainder, std::int32_t pixels) {
        // A change of direction drops what was carried the other way.
        if ((remainder > 0 && pixels < 0) || (remainder < 0 && pixels > 0)) remainder = 0;
        remainder += pixels;
        double whole = std::trunc(remainder / pixelsPerWheelClick);
        remainder -= whole * pixelsPerWheelClick;
        return static_cast<int>(
            std::clamp(whole, double(-maxWheelClicksPerEvent), double(maxWheelClicksPerEvent)));
    };
    int vertical = clicks(s.scrollRemainderY, event.wheel1);
    int horizontal = clicks(s.scrollRemainderX, event.wheel2);
    auto press = [&](unsigned int button, int times) {
        for (int i = 0; i < times; ++i) {
            XTestFakeButtonEvent(s.display, button, True, CurrentTime);
            XTestFakeButtonEvent(s.display, button, False, CurrentTime);
        }
    };
    // Positive values scroll up and left: buttons 4 and 6.
    press(vertical > 0 ? 4 : 5, std::abs(vertical));
    press(horizontal > 0 ? 6 : 7, std::abs(horizontal));
    XFlush(s.display);
    return true;
}

bool X11EventServices::postKeyboardEvent(const KeyboardEvent& event) {
    std::lock_guard lock(mutex_);
    State& s = *state_;
    if (!s.hasXTest) return false;
    s.ensureKeymap(keymapGeneration_.load());
    if (!event.unicode.empty()) {
        // The text is typed on the down event; the up event carries it again and
        // types nothing.
        if (event.down) {
            s.typeUnits(event.unicode);
            XFlush(s.display);
        }
        return true;
    }
    auto evdev = EvdevKeyMap::evdevCode(event.keyCode);
    if (!evdev || !s.validKeycode(*evdev + EvdevKeyMap::kX11Offset)) return false;
    auto code = static_cast<KeyCode>(*evdev + EvdevKeyMap::kX11Offset);
    if (isModifierMacKey(event.keyCode)) {
        s.fakeKey(code, event.down);
    } else {
        std::array<bool, kModifierCount> wanted{};
        bool command = (event.flags & EventFlags::command) != 0;
        wanted[kShift] = (event.flags & EventFlags::shift) != 0;
        wanted[kAlt] = (event.flags & EventFlags::alternate) != 0;
        wanted[kControl] =
            (event.flags & EventFlags::control) != 0 || (command && commandKey_ == CommandKey::control);
        wanted[kSuper] = command && commandKey_ == CommandKey::super;
        s.pressWithModifiers(code, event.down, wanted);
    }
    XFlush(s.display);
    return true;
}

bool X11EventServices::postSystemDefinedEvent(const SystemDefinedEvent& event) {
    if (event.subtype != 8) return false;
    KeySym keysym = NoSymbol;
    switch (event.data1 >> 16) {
        case 0:
            keysym = XF86XK_AudioRaiseVolume;
            break;
        case 1:
            keysym = XF86XK_AudioLowerVolume;
            break;
        case 7:
            keysym = XF86XK_AudioMute;
            break;
        case 16:
            keysym = XF86XK_AudioPlay;
            break;
        case 17:
            keysym = XF86XK_AudioNext;
            break;
        case 18:
            keysym = XF86XK_AudioPrev;
            break;
        default:
            return false;
    }
    std::int64_t phase = event.data1 & 0xFF00;
    if (phase != 0x0A00 && phase != 0x0B00) return false;
    std::lock_guard lock(mutex_);
    State& s = *state_;
    if (!s.hasXTest) return false;
    s.ensureKeymap(keymapGeneration_.load());
    auto key = s.keyForKeysym(keysym);
    if (!key) return false;
    s.pressWithModifiers(key->first, phase == 0x0A00, {});
    XFlush(s.display);
    return true;
}

// ---------------------------------------------------------------- queries

std::optional<DisplayPoint> X11EventServices::cursorLocation() {
    std::lock_guard lock(mutex_);
    State& s = *state_;
    Window rootReturn = None, child = None;
    int rootX = 0, rootY = 0, winX = 0, winY = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(s.display, s.root, &rootReturn, &child, &rootX, &rootY, &winX, &winY, &mask))
        return std::nullopt;  // the pointer is on another screen
    return DisplayPoint{double(rootX - s.originX), double(rootY - s.originY)};
}

std::vector<DisplayRect> X11EventServices::activeDisplayBounds() {
    std::lock_guard lock(mutex_);
    return state_->monitors();
}

double X11EventServices::doubleClickInterval() {
    std::lock_guard lock(mutex_);
    State& s = *state_;
    double now = monotonicSeconds();
    if (now - s.doubleClickReadAt >= kDoubleClickCacheSeconds) {
        s.doubleClickReadAt = now;
        s.doubleClick.reset();
        if (auto ms = XSettings::readInteger(s.display, "Net/DoubleClickTime"); ms && *ms > 0 && *ms <= 5000)
            s.doubleClick = *ms / 1000.0;
    }
    return s.doubleClick.value_or(defaultDoubleClickInterval);
}

bool X11EventServices::hasKeyboardLayout() {
    std::lock_guard lock(mutex_);
    state_->ensureKeymap(keymapGeneration_.load());
    return state_->keymap != nullptr;
}

std::optional<std::u16string> X11EventServices::translateKey(std::uint16_t keyCode, bool shift) {
    std::lock_guard lock(mutex_);
    State& s = *state_;
    s.ensureKeymap(keymapGeneration_.load());
    if (s.keymap == nullptr) return std::nullopt;
    auto evdev = EvdevKeyMap::evdevCode(keyCode);
    if (!evdev) return std::u16string();  // no key there: types nothing
    auto code = static_cast<xkb_keycode_t>(*evdev + EvdevKeyMap::kX11Offset);
    std::uint32_t cp = xkb_state_key_get_utf32(shift ? s.shifted : s.plain, code);
    if (cp == 0) return std::u16string();
    if (cp >= 0x10000) {
        cp -= 0x10000;
        return std::u16string{char16_t(0xD800 + (cp >> 10)), char16_t(0xDC00 + (cp & 0x3FF))};
    }
    return std::u16string(1, static_cast<char16_t>(cp));
}

void X11EventServices::setKeyboardLayoutChangedHandler(std::function<void()> handler) {
    std::lock_guard lock(handlerMutex_);
    layoutChanged_ = std::move(handler);
}

bool X11EventServices::canPostInput() {
    std::lock_guard lock(mutex_);
    return state_->hasXTest;
}

bool X11EventServices::isScreenLocked() {
    return SessionLock::isLocked();
}

bool X11EventServices::declareUserActivity() {
    std::lock_guard lock(mutex_);
    State& s = *state_;
    XResetScreenSaver(s.display);
    int eventBase = 0, errorBase = 0;
    if (DPMSQueryExtension(s.display, &eventBase, &errorBase) && DPMSCapable(s.display))
        DPMSForceLevel(s.display, DPMSModeOn);
    XFlush(s.display);
    return true;
}

}  // namespace quorvel
