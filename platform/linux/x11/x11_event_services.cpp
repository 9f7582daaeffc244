/*
 * Injects mouse, scroll, key, text and media input through XTEST, and answers questions about the
 * cursor, the displays, the keyboard layout and the double-click time. Callers share one
 * connection, with its keymap, typer and pointer, under mutex_; a watcher thread reads XKB notices
 * on a second connection. The two sides meet in keymapGeneration_: the watcher raises it, and the
 * next call that goes through syncKeymap() reloads the keymap. The watcher also takes mutex_ after
 * each wait to release idle spare key codes.
 */
#include "platform/linux/x11/x11_event_services.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/dpms.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <set>

#include "kit/dispatch/task_pool.h"
#include "kit/keys/mac_key.h"
#include "kit/log/log.h"
#include "platform/linux/input/evdev_key_map.h"
#include "platform/linux/input/media_keysym.h"
#include "platform/linux/session_lock.h"
#include "platform/linux/x11/x11_display.h"
#include "platform/linux/x11/x11_keymap.h"
#include "platform/linux/x11/x11_pointer.h"
#include "platform/linux/x11/x11_text_typer.h"
#include "platform/linux/x11/xsettings.h"

namespace quorvel {

namespace {

constexpr std::string_view kCategory = "input";

// How long a read double-click interval is trusted before it is read again.
constexpr double kDoubleClickCacheSeconds = 2.0;

double monotonicSeconds() {
    using namespace std::chrono;
    // A steady clock, so setting the system time neither stretches nor cuts short the double-click
    // cache.
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

struct X11EventServices::State {
    // The member order matters: keymap, typer and pointer are given the raw connection, so it must
    // open before them and close after them, and typer is given keymap, so it follows it.
    State(x11::DisplayHandle mainDisplay, x11::DisplayHandle watcherDisplay)
        : display(std::move(mainDisplay)),
          watchDisplay(std::move(watcherDisplay)),
          keymap(display.get()),
          typer(display.get(), keymap),
          pointer(display.get()) {}

    x11::DisplayHandle display;
    x11::DisplayHandle watchDisplay;
    bool hasXTest = false;
    x11::Keymap keymap;
    x11::TextTyper typer;
    x11::Pointer pointer;
    // The value of keymapGeneration_ the keymap was last loaded for; syncKeymap() puts it back to
    // 0 when a reload fails.
    std::uint64_t loadedGeneration = 0;

    std::optional<double> doubleClick;
    // Far before any reading of the steady clock, so the first query reads the setting.
    double doubleClickReadAt = -1e9;
};

// ------------------------------------------------------------------------------------

std::shared_ptr<X11EventServices> X11EventServices::open(const std::string& displayName) {
    x11::DisplayHandle display = x11::openDisplay(displayName);
    if (display == nullptr) return nullptr;
    // May be null: input can still be posted then, but no watcher runs, so layout changes go
    // unnoticed.
    x11::DisplayHandle watchDisplay = x11::openDisplay(displayName);
    // Ownership passes as raw pointers, which the constructor wraps in handles again.
    return std::make_shared<X11EventServices>(Tag{}, display.release(), watchDisplay.release());
}

X11EventServices::X11EventServices(Tag, _XDisplay* display, _XDisplay* watchDisplay)
    : state_(std::make_unique<State>(x11::DisplayHandle(display), x11::DisplayHandle(watchDisplay))) {
    State& s = *state_;
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    s.hasXTest = XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor);
    // Our fake events must not be held back by a grab another client holds.
    if (s.hasXTest)
        XTestGrabControl(display, True);
    else
        log(LogLevel::error, kCategory, "the X server has no XTEST extension: input cannot be injected");
    // Called without mutex_: no other thread can reach this object before the watcher starts
    // below.
    syncKeymap();
    if (watchDisplay != nullptr) watcher_.start([this] { watch(); });
}

X11EventServices::~X11EventServices() {
    // Stopped before mutex_ is taken: the watcher locks it too, so joining it with the lock held
    // could wait forever.
    watcher_.stop();
    std::lock_guard lock(mutex_);
    // An idle time of zero lets go of the spare key codes now, and the XSync has the server handle
    // that before the connection closes.
    state_->typer.releaseIdleSpares(0);
    XSync(state_->display.get(), False);
    state_.reset();
}

// Under mutex_.
void X11EventServices::syncKeymap() {
    State& s = *state_;
    // Read once and noted before the reload: when the watcher raises it from 5 to 6 in the
    // meantime, 5 is on record and the next call reloads again.
    std::uint64_t generation = keymapGeneration_.load();
    if (s.loadedGeneration == generation) return;
    s.loadedGeneration = generation;
    // Comes before the reload, which is given the resulting spare codes.
    s.typer.rebuildSpares();
    if (!s.keymap.reload(s.typer.spareCodes())) s.loadedGeneration = 0;  // try again on the next use
}

// The watcher reads keyboard and layout change notifications on its own connection,
// and puts idle spare key codes back.
void X11EventServices::watch() {
    Display* watchDisplay = state_->watchDisplay.get();
    int opcode = 0, eventBase = 0, errorBase = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    bool xkb = XkbQueryExtension(watchDisplay, &opcode, &eventBase, &errorBase, &major, &minor);
    if (xkb) {
        XkbSelectEvents(watchDisplay, XkbUseCoreKbd, XkbNewKeyboardNotifyMask | XkbMapNotifyMask,
                        XkbNewKeyboardNotifyMask | XkbMapNotifyMask);
        // Switching between layouts that are already loaded changes only the active group and
        // sends no map notice. Only the group part is selected, so that plain modifier presses do
        // not wake this thread.
        XkbSelectEventDetails(watchDisplay, XkbUseCoreKbd, XkbStateNotify, XkbGroupStateMask,
                              XkbGroupStateMask);
    }
    XFlush(watchDisplay);
    x11::KeymapFingerprint watchedKeymap(watchDisplay);
    // The result is dropped: this call sets the keymap that later ones are compared with.
    watchedKeymap.changed();
    bool sparesBound = false;
    for (;;) {
        // The time-out keeps the release of spare codes going without any events: at least four
        // times a second while some are bound, otherwise once a second.
        if (!watcher_.wait(watchDisplay, sparesBound ? 250 : 1000)) return;
        bool changed = false;
        while (XPending(watchDisplay) > 0) {
            XEvent event;
            XNextEvent(watchDisplay, &event);
            // XKB sends all its events under one event code; the kind is in xkb_type.
            if (!xkb || event.type != eventBase) continue;
            const auto& any = reinterpret_cast<const XkbAnyEvent&>(event);
            if (any.xkb_type == XkbMapNotify) {
                const auto& map = reinterpret_cast<const XkbMapNotifyEvent&>(event);
                // A change of our own spare key codes only is no layout change.
                const std::set<KeyCode> spareCodes = state_->typer.spareCodes();
                // True when the whole range lies in our spares: first 200 and count 2 checks 200
                // and 201. A count of 0 is true as well, so a part of the map that did not change
                // does not speak against it.
                auto within = [&](int first, int count) {
                    for (int code = first; code < first + count; ++code)
                        if (!spareCodes.contains(static_cast<KeyCode>(code))) return false;
                    return true;
                };
                // Key types and virtual modifiers belong to no single key code, so a change to
                // them counts as a layout change whatever the ranges say.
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
            sparesBound = state_->typer.releaseIdleSpares(x11::TextTyper::idleSeconds);
        }
        // The X server also announces a new keyboard whenever input switches between
        // devices (the real keyboard and XTEST's), usually with the same keymap: only
        // what changes the layout table is announced.
        if (changed) {
            // Raised before the announcement, so a handler that calls translateKey() gets the
            // reloaded keymap.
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
        // The task holds its own copy, so a handler that was just replaced may still run once
        // more.
        handler = layoutChanged_;
    }
    if (handler) TaskPool::run(std::move(handler));
}

// ---------------------------------------------------------------- posting

bool X11EventServices::postMouseEvent(const MouseEvent& event) {
    std::lock_guard lock(mutex_);
    if (!state_->hasXTest) return false;
    state_->pointer.post(event);
    return true;
}

bool X11EventServices::postScrollEvent(const ScrollEvent& event) {
    std::lock_guard lock(mutex_);
    if (!state_->hasXTest) return false;
    state_->pointer.scroll(event);
    return true;
}

bool X11EventServices::postKeyboardEvent(const KeyboardEvent& event) {
    std::lock_guard lock(mutex_);
    State& s = *state_;
    if (!s.hasXTest) return false;
    syncKeymap();
    Display* display = s.display.get();
    auto evdev = EvdevKeyMap::evdevCode(event.keyCode);
    // A key without an evdev counterpart, or with a code outside the server's range, is refused
    // before anything is sent.
    if (!evdev || !s.keymap.validKeycode(*evdev + EvdevKeyMap::kXkbOffset)) return false;
    auto code = static_cast<KeyCode>(*evdev + EvdevKeyMap::kXkbOffset);
    // A modifier key is itself the change of state, so it goes out bare; any other key is sent
    // along with the modifiers the event asks for.
    if (MacKey::isModifier(event.keyCode))
        x11::fakeKey(display, code, event.down);
    else
        x11::pressWithModifiers(display, s.keymap, code, event.down, event.modifiers);
    // Without the flush the event could stay in Xlib's buffer until a later call.
    XFlush(display);
    return true;
}

bool X11EventServices::postText(std::u16string_view units) {
    std::unique_lock lock(mutex_);
    State& s = *state_;
    if (!s.hasXTest) return false;
    syncKeymap();
    // The typer gets the lock itself and is able to release it while it works, so nothing read
    // from State before this call should be relied on after it.
    s.typer.typeUnits(units, lock);
    XFlush(s.display.get());
    return true;
}

bool X11EventServices::postMediaKey(MediaKey key, bool down) {
    const KeySym keysym = mediaKeysym(key);
    // Needs no connection, so a key without a keysym is refused before the lock is taken.
    if (keysym == NoSymbol) return false;
    std::unique_lock lock(mutex_);
    State& s = *state_;
    if (!s.hasXTest) return false;
    syncKeymap();
    // Looks for a key code that gives this keysym, with the lock handed on as in postText();
    // without one, nothing is sent.
    auto found = s.typer.keyFor(keysym, lock);
    if (!found) return false;
    x11::pressWithModifiers(s.display.get(), s.keymap, found->first, down, {});
    XFlush(s.display.get());
    return true;
}

void X11EventServices::forgetTypedText() {
    std::lock_guard lock(mutex_);
    // The server has handled every key event sent so far before the bindings go.
    XSync(state_->display.get(), False);
    state_->typer.releaseIdleSpares(0);
    // ... and the server has put them back before this returns: a character of a
    // password stays on no key a client could read afterwards.
    XSync(state_->display.get(), False);
}

// ---------------------------------------------------------------- queries

std::optional<DisplayPoint> X11EventServices::cursorLocation() {
    std::lock_guard lock(mutex_);
    return state_->pointer.location();
}

std::vector<DisplayRect> X11EventServices::activeDisplayBounds() {
    std::lock_guard lock(mutex_);
    return state_->pointer.displays();
}

double X11EventServices::doubleClickInterval() {
    std::lock_guard lock(mutex_);
    State& s = *state_;
    double now = monotonicSeconds();
    // Read at 10.0 s, the value serves a call at 11.9 s and is read again at 12.0 s.
    if (now - s.doubleClickReadAt >= kDoubleClickCacheSeconds) {
        // Noted before the outcome is known, so a missing setting is not looked up on every call
        // either.
        s.doubleClickReadAt = now;
        s.doubleClick.reset();
        // The setting is in milliseconds: 400 becomes 0.4 s. Zero, a negative number or more than
        // 5000 leaves the default in force.
        if (auto ms = XSettings::readInteger(s.display.get(), "Net/DoubleClickTime");
            ms && *ms > 0 && *ms <= 5000)
            s.doubleClick = *ms / 1000.0;
    }
    return s.doubleClick.value_or(defaultDoubleClickInterval);
}

bool X11EventServices::hasKeyboardLayout() {
    std::lock_guard lock(mutex_);
    // Brings in a reload that is due, or tries a failed one again, so the answer can change from
    // one call to the next.
    syncKeymap();
    return state_->keymap.loaded();
}

std::optional<std::u16string> X11EventServices::translateKey(std::uint16_t keyCode, bool shift) {
    std::lock_guard lock(mutex_);
    syncKeymap();
    return state_->keymap.translate(keyCode, shift);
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
    // Uses nothing of State, so it takes no lock and does not wait behind text being typed.
    return SessionLock::isLocked();
}

bool X11EventServices::declareUserActivity() {
    std::lock_guard lock(mutex_);
    Display* display = state_->display.get();
    XResetScreenSaver(display);
    int eventBase = 0, errorBase = 0;
    if (DPMSQueryExtension(display, &eventBase, &errorBase) && DPMSCapable(display))
        DPMSForceLevel(display, DPMSModeOn);
    // Sent without waiting for the server, so the result says that the requests went out, not that
    // the screen is on.
    XFlush(display);
    return true;
}

}  // namespace quorvel
