#pragma once

// EventServices on a Wayland session. The input goes to a sink (wayland::InputSink),
// one of:
// - virtual input (wlroots compositors such as sway, which have no remote desktop
//   portal): the zwlr_virtual_pointer_v1 and zwp_virtual_keyboard_v1 protocols on a
//   connection of our own (VirtualInputSink);
// - the RemoteDesktop portal (GNOME, KDE): Notify* calls on the session that also
//   carries the screencast (PortalInputSink), so one approval covers both.
//
// What every sink shares is kept here:
// - keys: macOS key codes become evdev codes (EvdevKeyMap); the modifier keys are
//   pressed or released around each key so that exactly the wanted ones are down, and
//   put back afterwards. Our input device is our own, so what it holds is known here,
//   and so is the modifier state it makes, which the sink is told.
// - layout: the compositor's keymap as a Wayland client receives it (wl_keyboard),
//   read with xkbcommon; before one arrives (a seat without a keyboard), the default
//   keymap of the XKB_DEFAULT_* settings, which is what the compositor itself uses.
//   Keys and text go through the keymap's active group (layout): the desktop's own
//   word on the layout in use where it gives one (GNOME's settings, KWin), else the
//   group the compositor last told (wl_keyboard.modifiers), else the first. The group
//   is asked for before each key or text, and a change is a layout change; the
//   desktop's word is kept by a reader that follows its changes (GnomeInputSources,
//   KdeKeyboardLayout), so asking costs no D-Bus round trip.
// - text: each character through the key and shift level that produce it; a
//   character the layout lacks goes as a keysym to a sink that sends keysyms (the
//   portal: the compositor maps it itself), or is bound to a spare key code of a
//   sink's own keymap (the virtual keyboard's, uploaded again with the binding: a
//   Wayland client gets the new keymap before the next key, so nothing is mistyped).
// - pointer: global display space (the main output's top-left is the origin) becomes
//   the layout's logical pixels, which the sink posts as absolute motion. The cursor
//   position cannot be read on Wayland: it is the last position posted.
// - scrolling: the phone's pixels as wheel clicks (WheelClicks, as on X11); media keys as their XF86 keysyms;
// the lock
//   state is logind's LockedHint (SessionLock); user activity is the screen saver's
//   SimulateUserActivity where the desktop has it, and a zero pointer motion.
// - the double-click interval is the desktop's (GNOME's or KDE's setting), else 0.4 s.
//
// Every call takes one lock, under which the sink is called.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/event_services.h"
#include "platform/linux/input/wheel_clicks.h"
#include "platform/linux/wayland/wayland_keymap.h"

namespace quorvel {

class PortalAccess;
namespace wayland {
class InputConnection;
class InputSink;
struct Output;
}  // namespace wayland

class WaylandEventServices final : public EventServices {
public:
    static constexpr double defaultDoubleClickInterval = 0.4;

    // Virtual input on `display` (empty: $WAYLAND_DISPLAY); none when the compositor
    // does not answer or offers neither protocol.
    static std::shared_ptr<WaylandEventServices> openVirtualInput(const std::string& display = {});
    // RemoteDesktop input through `access`; the keymap is read from `display` when a
    // compositor answers there.
    static std::shared_ptr<WaylandEventServices> openPortal(std::shared_ptr<PortalAccess> access,
                                                            const std::string& display = {});
    ~WaylandEventServices() override;

    bool postMouseEvent(const MouseEvent& event) override;
    bool postScrollEvent(const ScrollEvent& event) override;
    bool postKeyboardEvent(const KeyboardEvent& event) override;
    bool postText(std::u16string_view units) override;
    bool postMediaKey(MediaKey key, bool down) override;
    void forgetTypedText() override;
    std::optional<DisplayPoint> cursorLocation() override;
    std::vector<DisplayRect> activeDisplayBounds() override;
    double doubleClickInterval() override;
    bool hasKeyboardLayout() override;
    std::optional<std::u16string> translateKey(std::uint16_t keyCode, bool shift) override;
    void setKeyboardLayoutChangedHandler(std::function<void()> handler) override;
    bool canPostInput() override;
    bool isScreenLocked() override;
    bool declareUserActivity() override;

    // Whether input goes through the RemoteDesktop portal (else virtual input).
    bool usesPortal() const { return usesPortal_; }

    // Where the active group is read (before each key or text, under the services'
    // lock, so it must be cheap and must not call back into these services): none from
    // it means the compositor's word. openPortal sets GNOME's or KDE's.
    void setGroupSource(std::function<std::optional<std::uint32_t>()> source);

    // Input through `sink`, with the keymap read from `keymapSource` (null: the default
    // keymap) and the outputs listed on `display`: for the factories above, and for
    // tests with a sink of their own.
    struct Tag {};
    WaylandEventServices(Tag, std::unique_ptr<wayland::InputSink> sink,
                         std::shared_ptr<wayland::InputConnection> keymapSource, std::string display,
                         bool usesPortal);

private:
    // Under mutex_.
    void syncKeymap();
    void syncGroup();
    bool sendKey(int evdev, bool down);
    bool pressWithModifiers(int evdev, bool down, const ModifierKeys& modifiers);
    bool typeKeysym(std::uint32_t keysym);
    std::optional<int> spareFor(std::uint32_t keysym);
    const std::vector<wayland::Output>& outputs();
    bool moveTo(DisplayPoint p);
    void onCompositorKeymap();

    const std::string display_;
    const bool usesPortal_;
    std::shared_ptr<wayland::InputConnection> connection_;  // the keymap's source; may be null
    std::unique_ptr<wayland::InputSink> sink_;

    std::mutex mutex_;
    std::unique_ptr<wayland::Keymap> keymap_;  // the compositor's (or the default) keymap
    std::function<std::optional<std::uint32_t>()> groupSource_;
    std::uint64_t loadedGeneration_ = 0;
    std::unordered_map<std::uint32_t, int> spares_;  // keysym → evdev code bound to it in the sink's keymap
    std::set<int> held_;                             // evdev codes our device holds down
    wayland::Keymap::Modifiers sentModifiers_;       // what the sink was last told
    std::optional<DisplayPoint> lastPointer_;
    WheelClicks wheel_;
    std::vector<wayland::Output> outputs_;
    double outputsReadAt_ = -1e9;
    char16_t pendingHighSurrogate_ = 0;

    // The keymap texts the sink's own keyboard was given: they come back from the
    // compositor once it is the seat's active keyboard, and are no layout change.
    std::mutex uploadedMutex_;
    std::set<std::string> uploaded_;
    void rememberUpload(const std::string& text);
    bool isOurUpload(const std::string& text);

    std::mutex handlerMutex_;
    std::function<void()> layoutChanged_;
    std::atomic<std::uint64_t> keymapGeneration_{1};
    std::atomic<std::uint32_t> announcedGroup_{0};  // the compositor's group last seen on its thread
};

}  // namespace quorvel
