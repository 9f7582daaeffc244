#pragma once

// What the input injector needs from the operating system: posting synthetic pointer,
// scroll, keyboard, text and media-key events, reading the cursor, the displays and
// the double-click interval, translating key codes through the current keyboard
// layout, and the session's lock state. Key codes are macOS virtual key codes, as the
// phone sends them; an implementation turns them into its own system's keys. Which
// modifier keys the phone's modifiers stand for (Command is Control or Super) is the
// injector's decision, the same for every implementation.
//
// Every call may come from any thread; implementations serialise themselves.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/wire/input_event.h"
#include "platform/display_geometry.h"
#include "platform/media_key.h"

namespace quorvel {

enum class MouseEventType : int {
    leftMouseDown = 1,
    leftMouseUp = 2,
    rightMouseDown = 3,
    rightMouseUp = 4,
    mouseMoved = 5,
    leftMouseDragged = 6,
    rightMouseDragged = 7,
};

struct MouseEvent {
    MouseEventType type = MouseEventType::mouseMoved;
    DisplayPoint location;
    MouseButton button = MouseButton::left;
    std::int64_t clickState = 0;          // set on presses and releases
    std::int64_t deltaX = 0, deltaY = 0;  // set on moves and drags
    bool operator==(const MouseEvent&) const = default;
};

// A scroll in pixel units with two wheels: wheel1 vertical (positive scrolls up),
// wheel2 horizontal (positive scrolls left), wheel3 unused.
struct ScrollEvent {
    std::int32_t wheel1 = 0, wheel2 = 0, wheel3 = 0;
    bool operator==(const ScrollEvent&) const = default;
};

// The modifier keys held while a key goes down or up. The implementation presses and
// releases modifier keys so that exactly these are down around the key, and puts back
// what was held before right after.
struct ModifierKeys {
    bool shift = false;
    bool control = false;
    bool alt = false;
    bool super = false;
    bool operator==(const ModifierKeys&) const = default;
};

// A key going down or up.
struct KeyboardEvent {
    std::uint16_t keyCode = 0;
    bool down = false;
    ModifierKeys modifiers;
    bool operator==(const KeyboardEvent&) const = default;
};

class EventServices {
public:
    virtual ~EventServices() = default;

    // Each post creates the event and posts it; false when the event could not be
    // created (nothing was posted then). Posting keeps the order of the calls.
    virtual bool postMouseEvent(const MouseEvent& event) = 0;
    virtual bool postScrollEvent(const ScrollEvent& event) = 0;
    virtual bool postKeyboardEvent(const KeyboardEvent& event) = 0;
    // Types the text with no modifier held, whatever the keyboard layout: each
    // character through the key that produces it, else by other means (on X11 a spare
    // key code bound to it). A tab is the Tab key; line breaks and other control
    // characters type nothing (the injector presses Return for line breaks itself).
    // A surrogate pair may be split between two calls. May block until the system can
    // take more text; never longer than a few seconds.
    virtual bool postText(std::u16string_view units) = 0;
    // Presses (down) or releases one media or volume key.
    virtual bool postMediaKey(MediaKey key, bool down) = 0;
    // Drops whatever the implementation still keeps for typed text (on X11 the spare
    // key codes bound to characters the layout lacks), once every event posted so far
    // has been read; it is gone when this returns. Called after a password was typed.
    virtual void forgetTypedText() = 0;

    // The cursor position, or none when it cannot be read.
    virtual std::optional<DisplayPoint> cursorLocation() = 0;
    // The bounds of every active display.
    virtual std::vector<DisplayRect> activeDisplayBounds() = 0;
    // Seconds within which a second press counts as a double click.
    virtual double doubleClickInterval() = 0;

    // Whether a current keyboard layout can be read at all.
    virtual bool hasKeyboardLayout() = 0;
    // The UTF-16 text the key with this key code types in the current layout, with or
    // without shift and nothing else held; empty for a dead key or a key that types
    // nothing, none when the translation fails.
    virtual std::optional<std::u16string> translateKey(std::uint16_t keyCode, bool shift) = 0;
    // Called (on some thread of the implementation) after the keyboard layout changed.
    // Replaces any earlier handler; an empty function removes it.
    virtual void setKeyboardLayoutChangedHandler(std::function<void()> handler) = 0;

    // Whether this process may post input at all.
    virtual bool canPostInput() = 0;
    // Whether the session's screen is locked: true only on a positive lock signal of
    // the system (on Linux logind's LockedHint), false when unlocked or when that
    // cannot be told. A password is typed only while this is true.
    virtual bool isScreenLocked() = 0;
    // Declares local user activity, which wakes the display; false when it failed.
    virtual bool declareUserActivity() = 0;
};

}  // namespace quorvel
