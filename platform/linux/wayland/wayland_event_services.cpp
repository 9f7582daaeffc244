/*
 * Turns keyboard, text, media key, mouse and scroll events into calls on an input sink, either the
 * wlroots virtual devices or the desktop portal. Posting calls run under mutex_ and, where keys
 * are involved, first bring keymap_ and its group up to date, because key codes are looked up
 * there. The connection's reader thread never touches keymap_: it raises a generation counter that
 * the next call under mutex_ compares. Characters the layout lacks are sent as keysyms or bound to
 * spare keys of an uploaded keymap. Uploads are remembered by their text, so that they are not
 * taken for a new layout when they come back from the compositor.
 */
#include "platform/linux/wayland/wayland_event_services.h"

#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon-keysyms.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "kit/dispatch/task_pool.h"
#include "kit/keys/mac_key.h"
#include "kit/log/log.h"
#include "platform/linux/input/evdev_key_map.h"
#include "platform/linux/input/media_keysym.h"
#include "platform/linux/input/wheel_clicks.h"
#include "platform/linux/session_lock.h"
#include "platform/linux/wayland/desktop_settings.h"
#include "platform/linux/wayland/gnome_input_sources.h"
#include "platform/linux/wayland/kde_keyboard_layout.h"
#include "platform/linux/wayland/portal_input_sink.h"
#include "platform/linux/wayland/screen_saver_activity.h"
#include "platform/linux/wayland/virtual_input_sink.h"
#include "platform/linux/wayland/wayland_input_connection.h"
#include "platform/linux/wayland/wayland_keymap.h"
#include "platform/linux/wayland/wayland_outputs.h"

namespace quorvel {

namespace {

constexpr std::string_view kCategory = "input";
// Pointer events within this time share one list, which saves asking the compositor for its
// outputs on every move.
constexpr double kOutputsCacheSeconds = 2.0;
// How long a new connection waits for the compositor's keymap before it falls back
// to the default one (a seat without a keyboard sends none).
constexpr auto kKeymapWait = std::chrono::milliseconds(300);

// The steady clock keeps the age of the cached outputs right when the wall clock is set.
double monotonicSeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// One connection serves both as the sink's device and as the source of the keymap. One of the two
// virtual devices is enough to go on; null comes back when there is no connection or neither
// device.
std::shared_ptr<WaylandEventServices> WaylandEventServices::openVirtualInput(const std::string& display) {
    auto connection = wayland::InputConnection::open(display);
    if (!connection) return nullptr;
    if (!connection->hasVirtualPointer() && !connection->hasVirtualKeyboard()) {
        log(LogLevel::error, kCategory, "the compositor offers no virtual pointer or keyboard");
        return nullptr;
    }
    connection->waitForKeymap(kKeymapWait);
    std::shared_ptr<wayland::InputConnection> shared = std::move(connection);
    return std::make_shared<WaylandEventServices>(Tag{}, std::make_unique<wayland::VirtualInputSink>(shared),
                                                  shared, display, false);
}

std::shared_ptr<WaylandEventServices> WaylandEventServices::openPortal(std::shared_ptr<PortalAccess> access,
                                                                       const std::string& display) {
    if (!access) return nullptr;
    auto connection = wayland::InputConnection::open(display);
    // The connection is used only for keymap and group here, as input goes through the portal.
    // Without one the services still open, on the default keymap.
    if (connection) connection->waitForKeymap(kKeymapWait);
    auto services = std::make_shared<WaylandEventServices>(
        Tag{}, std::make_unique<wayland::PortalInputSink>(std::move(access)), std::move(connection), display,
        true);
    // The compositor tells the group only to the window with the keyboard focus: GNOME's
    // settings say which input source is in use, KWin says which layout. Both are kept
    // by readers that follow the desktop's changes, so a key costs no round trip.
    if (wayland::desktopIs("GNOME")) {
        // Shared because the group source is a std::function, which must be copyable; the lambda
        // keeps the reader alive. If it cannot be opened, the group comes from the connection.
        std::shared_ptr<wayland::GnomeInputSources> sources = wayland::GnomeInputSources::open();
        if (sources) services->setGroupSource([sources] { return sources->group(); });
    }
    if (wayland::desktopIs("KDE")) {
        auto layout = std::make_shared<wayland::KdeKeyboardLayout>();
        services->setGroupSource([layout] { return layout->layout(); });
    }
    return services;
}

WaylandEventServices::WaylandEventServices(Tag, std::unique_ptr<wayland::InputSink> sink,
                                           std::shared_ptr<wayland::InputConnection> keymapSource,
                                           std::string display, bool usesPortal)
    : display_(std::move(display)),
      usesPortal_(usesPortal),
      connection_(std::move(keymapSource)),
      sink_(std::move(sink)),
      keymap_(std::make_unique<wayland::Keymap>()) {
    // syncKeymap() expects mutex_ to be held. It also gives a sink with its own keymap the first
    // one, before any key can be posted.
    std::lock_guard lock(mutex_);
    syncKeymap();
    if (connection_) connection_->setKeymapChangedHandler([this] { onCompositorKeymap(); });
}

WaylandEventServices::~WaylandEventServices() {
    // The handler captures this object, so it is removed before the members it uses go away.
    if (connection_) connection_->setKeymapChangedHandler(nullptr);
    std::lock_guard lock(mutex_);
    // Nothing stays held by a device that goes away with us.
    for (int code : std::vector<int>(held_.begin(), held_.end())) sendKey(code, false);
    // The key releases are synced before the sink is destroyed, and the sink goes before our
    // reference to the connection.
    sink_->sync();
    sink_.reset();
    connection_.reset();
}

void WaylandEventServices::rememberUpload(const std::string& text) {
    // This set has a mutex of its own because the reader thread looks into it too, without taking
    // mutex_.
    std::lock_guard lock(uploadedMutex_);
    uploaded_.insert(text);
}

bool WaylandEventServices::isOurUpload(const std::string& text) {
    std::lock_guard lock(uploadedMutex_);
    return uploaded_.contains(text);
}

// On the connection's reader thread.
void WaylandEventServices::onCompositorKeymap() {
    const auto text = connection_->keymap();
    const std::uint32_t group = connection_->group().value_or(0);
    // exchange() stores the new group and returns the old one, so each change of group counts
    // once.
    const bool groupChanged = announcedGroup_.exchange(group) != group;
    // Our own keymap coming back is no news unless the group changed with it.
    if (!text || (isOurUpload(*text) && !groupChanged)) return;
    keymapGeneration_.fetch_add(1);  // the posting side reloads its keymap
    std::function<void()> handler;
    {
        // The handler is copied out, so handlerMutex_ is not held when the task is queued.
        std::lock_guard lock(handlerMutex_);
        handler = layoutChanged_;
    }
    // The handler runs in the shared pool, never on the reader thread: what it holds
    // may be the last reference to whoever owns these services.
    if (handler) TaskPool::run(std::move(handler));
}

// Under mutex_.
void WaylandEventServices::syncKeymap() {
    // The generation is read before the keymap text. A change that arrives in between leaves
    // loadedGeneration_ behind the counter, and the next call loads again.
    const std::uint64_t generation = keymapGeneration_.load();
    if (loadedGeneration_ == generation && keymap_->loaded()) {
        syncGroup();
        return;
    }
    loadedGeneration_ = generation;
    std::optional<std::string> text = connection_ ? connection_->keymap() : std::nullopt;
    bool changed = false;
    // An uploaded keymap may carry spare-key bindings, so it is never loaded into keymap_, which
    // keeps the plain layout.
    if (text && !isOurUpload(*text)) {
        wayland::Keymap fresh;
        // The texts are compared after loading, so both sides have the form that Keymap writes.
        // The upload check is repeated for that form.
        if (fresh.load(*text) && fresh.text() != keymap_->text() && !isOurUpload(fresh.text())) {
            *keymap_ = std::move(fresh);
            changed = true;
        }
    }
    if (!keymap_->loaded()) {
        // Reached only when nothing has ever been loaded; a layout that is already there is kept
        // if the compositor's text is missing or does not load.
        changed = keymap_->loadLayout("");  // the XKB_DEFAULT_* keymap, as the compositor's own default
        if (changed)
            log(LogLevel::info, kCategory, "no keymap from the compositor yet: using the default keymap");
    }
    if (changed && sink_->hasOwnKeymap()) {
        // The bindings name key codes of the old keymap and do not hold in the new one.
        spares_.clear();
        // A new keymap starts with no key down: what our device held goes up first.
        for (int code : std::vector<int>(held_.begin(), held_.end())) sendKey(code, false);
        // Remembered before it is sent, because the reader thread may see it come back at once.
        rememberUpload(keymap_->text());
        sink_->setKeymap(keymap_->text());
    }
    syncGroup();
}

void WaylandEventServices::setGroupSource(std::function<std::optional<std::uint32_t>()> source) {
    std::lock_guard lock(mutex_);
    groupSource_ = std::move(source);
    // Applied straight away, so a first key or query already uses the desktop's group.
    syncGroup();
}

// Under mutex_.
void WaylandEventServices::syncGroup() {
    // The desktop's answer comes first, then the connection's group, then 0. With no answer from
    // the source and 1 from the connection, group 1 is used.
    std::optional<std::uint32_t> group = groupSource_ ? groupSource_() : std::nullopt;
    const bool fromDesktop = group.has_value();
    if (!group && connection_) group = connection_->group();
    if (group.value_or(0) == keymap_->group()) return;
    keymap_->setGroup(group.value_or(0));
    // A sink with a keyboard of its own types on the group it is told.
    const auto mods = keymap_->deviceModifiers();
    // The state carries the group as well as the modifiers, and is sent only when it differs from
    // the last one sent.
    if (mods != sentModifiers_) {
        sentModifiers_ = mods;
        sink_->modifiers(mods);
    }
    // The compositor's word was announced when it came (onCompositorKeymap).
    if (fromDesktop) {
        std::function<void()> handler;
        {
            std::lock_guard lock(handlerMutex_);
            handler = layoutChanged_;
        }
        // Queued rather than called, since mutex_ is held here and the handler may well query
        // these services.
        if (handler) TaskPool::run(std::move(handler));
    }
}

// ---------------------------------------------------------------- keys

bool WaylandEventServices::sendKey(int evdev, bool down) {
    // A key the sink refuses changes nothing below, so held_ and the modifier state keep to what
    // was really posted. Since held_ changes here, loops that release every held key walk a copy
    // of it.
    if (!sink_->key(evdev, down)) return false;
    const auto mods = keymap_->deviceKey(evdev, down);
    if (mods != sentModifiers_) {
        sentModifiers_ = mods;
        sink_->modifiers(mods);
    }
    if (down)
        held_.insert(evdev);
    else
        held_.erase(evdev);
    return true;
}

// Makes the modifiers match for one key event and then puts them back. Typing "A" with nothing
// held posts Shift down, A down, Shift up for the press, and Shift down, A up, Shift up for the
// release. With Left Shift held and a plain key wanted, Shift goes up, the key is sent and Shift
// goes down again.
bool WaylandEventServices::pressWithModifiers(int evdev, bool down, const ModifierKeys& modifiers) {
    struct Modifier {
        bool wanted;
        int left, right;
    };
    const Modifier all[] = {{modifiers.shift, KEY_LEFTSHIFT, KEY_RIGHTSHIFT},
                            {modifiers.control, KEY_LEFTCTRL, KEY_RIGHTCTRL},
                            {modifiers.alt, KEY_LEFTALT, KEY_RIGHTALT},
                            {modifiers.super, KEY_LEFTMETA, KEY_RIGHTMETA}};
    std::vector<int> pressed, released;
    for (const auto& m : all) {
        const bool heldLeft = held_.contains(m.left), heldRight = held_.contains(m.right);
        // Either side satisfies a wanted modifier; if neither is held, the left one is pressed.
        if (m.wanted && !heldLeft && !heldRight) {
            if (!sendKey(m.left, true)) return false;
            pressed.push_back(m.left);
        } else if (!m.wanted) {
            for (int code : {m.left, m.right}) {
                // Only keys whose release was posted are noted, so only those are pressed again
                // below.
                if (held_.contains(code) && sendKey(code, false)) released.push_back(code);
            }
        }
    }
    const bool ok = sendKey(evdev, down);
    // Runs even when the key itself failed, so the user's held modifiers come back. The result
    // tells of the key alone.
    for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) sendKey(*it, false);
    for (int code : released) sendKey(code, true);
    return ok;
}

bool WaylandEventServices::postKeyboardEvent(const KeyboardEvent& event) {
    std::lock_guard lock(mutex_);
    syncKeymap();
    auto evdev = EvdevKeyMap::evdevCode(event.keyCode);
    if (!evdev) return false;
    // A modifier key goes out as it is. Through pressWithModifiers(), a Shift press whose event
    // already says Shift would be pressed, pressed again and then released, leaving nothing held.
    if (MacKey::isModifier(event.keyCode)) return sendKey(*evdev, event.down);
    return pressWithModifiers(*evdev, event.down, event.modifiers);
}

// Returns the key code that types the keysym, binding a spare key if none has it yet. A keysym
// already bound needs no new keymap. The caller has checked that the sink has its own keymap.
std::optional<int> WaylandEventServices::spareFor(std::uint32_t keysym) {
    if (auto found = spares_.find(keysym); found != spares_.end()) return found->second;
    std::vector<int> free = keymap_->spareKeys();
    // Leaves only the spare keys that no keysym is bound to.
    std::erase_if(free, [&](int code) {
        return std::any_of(spares_.begin(), spares_.end(), [&](const auto& s) { return s.second == code; });
    });
    if (free.empty()) {
        // Every spare is bound: start over. The new keymap reaches each client before
        // the next key, so earlier characters are not retyped.
        spares_.clear();
        // If the spares are 200 and 201 and both are taken, a third keysym drops both bindings and
        // gets the first of the list, 200.
        free = keymap_->spareKeys();
        if (free.empty()) return std::nullopt;
    }
    spares_[keysym] = free.front();
    std::vector<std::pair<int, std::uint32_t>> byCode;
    for (const auto& [sym, code] : spares_) byCode.emplace_back(code, sym);
    // Each upload replaces the whole keymap, so it carries all current bindings and not just the
    // new one.
    auto text = keymap_->withBindings(byCode);
    if (!text) {
        // The binding never reached the sink, so a later call must not find it.
        spares_.erase(keysym);
        return std::nullopt;
    }
    rememberUpload(*text);
    if (!sink_->setKeymap(*text)) return std::nullopt;
    return spares_[keysym];
}

// Tries the layout's own key first, then a direct keysym, then a spare key. Types a full press and
// release.
bool WaylandEventServices::typeKeysym(std::uint32_t keysym) {
    if (auto key = keymap_->keyFor(keysym)) {
        ModifierKeys mods;
        // The other modifiers stay false, so a held Ctrl or Alt is lifted around the character and
        // does not turn it into a shortcut.
        mods.shift = key->second;
        return pressWithModifiers(key->first, true, mods) && pressWithModifiers(key->first, false, mods);
    }
    if (sink_->postsKeysyms()) return sink_->keysym(keysym, true) && sink_->keysym(keysym, false);
    if (!sink_->hasOwnKeymap()) return false;
    auto spare = spareFor(keysym);
    if (!spare) return false;
    return pressWithModifiers(*spare, true, {}) && pressWithModifiers(*spare, false, {});
}

bool WaylandEventServices::postText(std::u16string_view units) {
    std::lock_guard lock(mutex_);
    syncKeymap();
    bool ok = true;
    for (char16_t unit : units) {
        char32_t cp = unit;
        if (unit >= 0xD800 && unit < 0xDC00) {
            // Kept in a member, so a pair split between two calls still joins up.
            pendingHighSurrogate_ = unit;
            continue;
        }
        if (unit >= 0xDC00 && unit < 0xE000) {
            // A low surrogate without its high half types nothing.
            if (!pendingHighSurrogate_) continue;
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            cp = 0x10000 + ((char32_t(pendingHighSurrogate_) - 0xD800) << 10) + (char32_t(unit) - 0xDC00);
        }
        // Reached by every unit but a high surrogate or a lone low one, so a high half followed by
        // something else is forgotten.
        pendingHighSurrogate_ = 0;
        if (cp == u'\t') {
            // Tab is handled before the control character check, which would drop it. With ok
            // last, the key is typed even after an earlier failure.
            ok = pressWithModifiers(KEY_TAB, true, {}) && pressWithModifiers(KEY_TAB, false, {}) && ok;
            continue;
        }
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0))
            continue;  // control characters type nothing
        const std::uint32_t keysym = xkb_utf32_to_keysym(cp);
        // A character without a keysym is skipped and does not count as a failure.
        if (keysym == XKB_KEY_NoSymbol) continue;
        // The call stands before ok, so one failed character does not stop the rest from being
        // typed.
        ok = typeKeysym(keysym) && ok;
    }
    return ok;
}

bool WaylandEventServices::postMediaKey(MediaKey key, bool down) {
    const std::uint32_t keysym = mediaKeysym(key);
    if (keysym == XKB_KEY_NoSymbol) return false;
    std::lock_guard lock(mutex_);
    syncKeymap();
    if (auto found = keymap_->keyFor(keysym)) return pressWithModifiers(found->first, down, {});
    if (sink_->postsKeysyms()) return sink_->keysym(keysym, down);
    if (!sink_->hasOwnKeymap()) return false;
    // While the binding stands, the release finds the same key that the press bound.
    auto spare = spareFor(keysym);
    return spare && pressWithModifiers(*spare, down, {});
}

void WaylandEventServices::forgetTypedText() {
    std::lock_guard lock(mutex_);
    // Without bindings, or without a keymap of our own, there is nothing to take back.
    if (spares_.empty() || !sink_->hasOwnKeymap()) return;
    // The compositor has taken every key sent so far before the bindings go.
    sink_->sync();
    spares_.clear();
    // keymap_ never holds the bindings, so its text is the plain layout.
    sink_->setKeymap(keymap_->text());
}

// ---------------------------------------------------------------- pointer

const std::vector<wayland::Output>& WaylandEventServices::outputs() {
    const double now = monotonicSeconds();
    // A list read at 10.0 s is used until 12.0 s. An empty one is read again on every call, so
    // outputs are found as soon as they appear. The caller holds mutex_ while it uses the returned
    // reference, since the next read replaces the list.
    if (now - outputsReadAt_ >= kOutputsCacheSeconds || outputs_.empty()) {
        outputsReadAt_ = now;
        outputs_ = wayland::listOutputs(display_);
    }
    return outputs_;
}

bool WaylandEventServices::moveTo(DisplayPoint p) {
    const auto& outs = outputs();
    // Callers count from the first output's corner, the sink from the layout's: with that output
    // at x = 1920, a point at 100 goes out as 2020.
    const int originX = outs.empty() ? 0 : outs.front().x, originY = outs.empty() ? 0 : outs.front().y;
    if (!sink_->motionTo(p.x + originX, p.y + originY, outs)) return false;
    // Kept in the caller's coordinates, and only once the sink has taken the move.
    lastPointer_ = p;
    return true;
}

bool WaylandEventServices::postMouseEvent(const MouseEvent& event) {
    std::lock_guard lock(mutex_);
    // Checked before moveTo(), so a NaN or infinity reaches neither the sink nor lastPointer_.
    if (!std::isfinite(event.location.x) || !std::isfinite(event.location.y)) return false;
    // The pointer goes to the event's place before any button changes, and a failed move sends no
    // button.
    if (!moveTo(event.location)) return false;
    int button = 0;
    bool down = false;
    switch (event.type) {
        case MouseEventType::leftMouseDown:
            button = BTN_LEFT, down = true;
            break;
        case MouseEventType::leftMouseUp:
            button = BTN_LEFT;
            break;
        case MouseEventType::rightMouseDown:
            button = BTN_RIGHT, down = true;
            break;
        case MouseEventType::rightMouseUp:
            button = BTN_RIGHT;
            break;
        case MouseEventType::mouseMoved:
        case MouseEventType::leftMouseDragged:
        case MouseEventType::rightMouseDragged:
            // A drag needs only the motion, as the button is still down from its own event.
            return true;
    }
    return sink_->button(button, down);
}

bool WaylandEventServices::postScrollEvent(const ScrollEvent& event) {
    std::lock_guard lock(mutex_);
    // Positive wheel values scroll up and left; Wayland's axes grow down and right.
    const auto clicks = wheel_.take(event);
    if (clicks.vertical == 0 && clicks.horizontal == 0) return true;  // carried to the next
    // One click up, vertical 1, becomes -1 on Wayland's axis.
    return sink_->wheel(-clicks.horizontal, -clicks.vertical);
}

// ---------------------------------------------------------------- queries

std::optional<DisplayPoint> WaylandEventServices::cursorLocation() {
    std::lock_guard lock(mutex_);
    // The last position posted here; moves made by other devices are not seen.
    return lastPointer_;
}

std::vector<DisplayRect> WaylandEventServices::activeDisplayBounds() {
    std::lock_guard lock(mutex_);
    const auto& outs = outputs();
    std::vector<DisplayRect> out;
    // Same origin as in moveTo(), so a point inside these bounds can be posted as it is. A second
    // output left of the first has a negative x.
    const int originX = outs.empty() ? 0 : outs.front().x, originY = outs.empty() ? 0 : outs.front().y;
    for (const auto& o : outs)
        out.push_back({double(o.x - originX), double(o.y - originY), double(o.width), double(o.height)});
    return out;
}

double WaylandEventServices::doubleClickInterval() {
    return wayland::desktopDoubleClickInterval().value_or(defaultDoubleClickInterval);
}

bool WaylandEventServices::hasKeyboardLayout() {
    std::lock_guard lock(mutex_);
    // Queries sync as well, so after a layout change the answer is right even if no key was posted
    // since.
    syncKeymap();
    return keymap_->loaded();
}

std::optional<std::u16string> WaylandEventServices::translateKey(std::uint16_t keyCode, bool shift) {
    std::lock_guard lock(mutex_);
    syncKeymap();
    return keymap_->translate(keyCode, shift);
}

void WaylandEventServices::setKeyboardLayoutChangedHandler(std::function<void()> handler) {
    // Not mutex_, because the reader thread copies the handler and must not wait for a posting
    // call.
    std::lock_guard lock(handlerMutex_);
    layoutChanged_ = std::move(handler);
}

bool WaylandEventServices::canPostInput() {
    std::lock_guard lock(mutex_);
    return sink_->canPost();
}

bool WaylandEventServices::isScreenLocked() {
    return SessionLock::isLocked();
}

bool WaylandEventServices::declareUserActivity() {
    // The screen saver's own call where the desktop has one (KDE), and a pointer
    // event the compositor's idle tracking sees (GNOME's idle monitor, wlroots' idle
    // notification, which swayidle wakes the outputs by).
    const bool told = wayland::simulateScreenSaverActivity();
    // Locked only after the bus call, so that call does not hold up input.
    std::lock_guard lock(mutex_);
    // The motion comes first in the expression, so it is posted even when the screen saver was
    // told.
    return sink_->motion(0, 0) || told;
}

}  // namespace quorvel
