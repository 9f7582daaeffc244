#pragma once

// EventServices on an X11 display through the XTEST extension. The parts:
// - keys and the keymap (x11_keymap): macOS key codes become evdev key codes (X key
//   code = evdev + 8, EvdevKeyMap); the wanted modifier keys (Shift, Control, Alt,
//   Super) are pressed or released around each key event so that exactly those are
//   down, and put back afterwards. The command keys themselves (key codes 55 and 54)
//   are the Super keys. Layout translation reads the server's XKB keymap through
//   xkbcommon.
// - text (x11_text_typer): typed character by character with the key and shift level
//   that produce it, or else on a spare key code bound to the character's keysym.
// - pointer and scrolling (x11_pointer): pixel scrolling becomes wheel clicks
//   (buttons 4/5 vertical, 6/7 horizontal); displays are the RandR monitors of the
//   shared listing, in global display space (the primary monitor's top-left corner is
//   the origin).
// - here: media keys as the XF86Audio* keysyms; a watcher thread on a second
//   connection notices keyboard, layout and group changes (the layout-changed handler
//   then runs as a task of the shared pool) and puts idle spare key codes back; input
//   may be posted when XTEST is present; the lock state is logind's LockedHint
//   (SessionLock); user activity resets the screen saver and forces DPMS on; the
//   double-click interval is the desktop's XSETTINGS Net/DoubleClickTime, else 400 ms.
//
// Every call takes one lock; a text waiting for a spare key code releases it meanwhile.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/event_services.h"
#include "platform/linux/x11/x11_connection_watcher.h"

struct _XDisplay;

namespace quorvel {

class X11EventServices final : public EventServices {
public:
    // The double-click interval when the desktop publishes none.
    static constexpr double defaultDoubleClickInterval = 0.4;

    // Opens the display (empty name: $DISPLAY); none when it cannot be opened.
    static std::shared_ptr<X11EventServices> open(const std::string& displayName = {});

    ~X11EventServices() override;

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

    struct State;  // X state and the parts, guarded by mutex_

private:
    struct Tag {};

public:
    X11EventServices(Tag, _XDisplay* display, _XDisplay* watchDisplay);

private:
    void watch();
    void announceLayoutChange();
    // Reloads the keymap (and the spare key codes) when the watcher saw a change.
    void syncKeymap();

    std::mutex mutex_;
    std::unique_ptr<State> state_;

    std::mutex handlerMutex_;
    std::function<void()> layoutChanged_;

    std::atomic<std::uint64_t> keymapGeneration_{1};
    X11ConnectionWatcher watcher_;  // reads State::watchDisplay
};

}  // namespace quorvel
