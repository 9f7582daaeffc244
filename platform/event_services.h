#pragma once

// What the input injector needs from the operating system: posting synthetic pointer,
// scroll, keyboard and media-key events, reading the cursor, the displays and the
// double-click interval, translating key codes through the current keyboard layout,
// and the session's lock state. Key codes are macOS virtual key codes, as the phone
// sends them; flags are the macOS event flag masks. An implementation turns both into
// its own system's terms.
//
// Every call may come from any thread; implementations serialise themselves.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kit/wire/input_event.h"
#include "platform/display_geometry.h"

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

namespace EventFlags {
inline constexpr std::uint64_t shift = 0x20000;
inline constexpr std::uint64_t control = 0x40000;
inline constexpr std::uint64_t alternate = 0x80000;
inline constexpr std::uint64_t command = 0x100000;
}  // namespace EventFlags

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

// A key going down or up. With `unicode` set, the event types that text instead of
// the key's own character (on its down event; the up event carries the same text).
struct KeyboardEvent {
    std::uint16_t keyCode = 0;
    bool down = false;
    std::uint64_t flags = 0;  // replaces all flags of the event
    std::u16string unicode;
    bool operator==(const KeyboardEvent&) const = default;
};

// A system-defined event (subtype 8 carries the media and volume keys: data1 holds the
// key type in its upper 16 bits and 0x0A00 for a press or 0x0B00 for a release).
struct SystemDefinedEvent {
    std::uint64_t modifierFlags = 0;
    std::int16_t subtype = 0;
    std::int64_t data1 = 0, data2 = 0;
    bool operator==(const SystemDefinedEvent&) const = default;
};

class EventServices {
public:
    virtual ~EventServices() = default;

    // Each post creates the event and posts it; false when the event could not be
    // created (nothing was posted then). Posting keeps the order of the calls.
    virtual bool postMouseEvent(const MouseEvent& event) = 0;
    virtual bool postScrollEvent(const ScrollEvent& event) = 0;
    virtual bool postKeyboardEvent(const KeyboardEvent& event) = 0;
    virtual bool postSystemDefinedEvent(const SystemDefinedEvent& event) = 0;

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
    // Whether the session's screen is locked; false when that cannot be told.
    virtual bool isScreenLocked() = 0;
    // Declares local user activity, which wakes the display; false when it failed.
    virtual bool declareUserActivity() = 0;
};

}  // namespace quorvel
