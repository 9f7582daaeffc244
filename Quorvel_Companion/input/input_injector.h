#pragma once

// InputInjector turns the phone's remote input into synthetic input events of this
// computer: relative and absolute pointer moves, buttons with click counting, drags,
// scrolling, keys with modifier flags, shortcuts by character, typed text, media keys,
// and typing the login password at the lock screen.
//
// Every event is performed on the injector's own serial queue "quorvel.input", in the
// order `handle` was called. The layout table and the shared display's bounds are the
// only state touched from outside that queue; each has its own small lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "Quorvel_Companion/input/media_key.h"
#include "kit/dispatch/clocks.h"
#include "kit/dispatch/serial_queue.h"
#include "kit/wire/input_event.h"
#include "kit/wire/payloads.h"
#include "platform/display_geometry.h"
#include "platform/event_services.h"

namespace quorvel {

// The pauses of the lock-screen unlock; tests may shorten them.
struct InputUnlockTiming {
    std::chrono::duration<double> settleDelay{0.7};       // after waking the display
    std::chrono::duration<double> characterPause{0.012};  // after each typed character, blocking the queue
    std::chrono::duration<double> checkInterval{0.25};    // between lock checks
    int checks = 20;
};

class InputInjector : public std::enable_shared_from_this<InputInjector> {
public:
    // The recorded pointer position is trusted for this long after it was recorded.
    static constexpr double pointerFreshness = 0.5;
    // A press closer than this to the last click's location may repeat it.
    static constexpr double clickSlop = 6.0;
    // Typed text goes out in Unicode events of at most this many UTF-16 units.
    static constexpr std::size_t textChunkUnits = 20;

    struct LayoutEntry {
        std::uint16_t keyCode = 0;
        bool needsShift = false;
        bool operator==(const LayoutEntry&) const = default;
    };
    // Character (one grapheme, UTF-8) to the key that types it on the current layout.
    using Layout = std::unordered_map<std::string, LayoutEntry>;

    using Seconds = std::chrono::duration<double>;
    // Blocks the calling thread for the given time (monotonic). Tests pass one that
    // only advances a manual clock.
    using Sleeper = std::function<void(Seconds)>;

    using UnlockTiming = InputUnlockTiming;

    static std::shared_ptr<InputInjector> create(std::shared_ptr<EventServices> services,
                                                 std::shared_ptr<Uptime> uptime = Uptime::system(),
                                                 Sleeper sleeper = {}, UnlockTiming timing = {});

    // From any thread: performs the event later on the queue, in call order.
    void handle(InputEvent event);
    // From any thread: releases every button and key this injector holds.
    void releaseAll();

    // The global rectangle of the shared display; absolute moves are ignored while it
    // is empty.
    void setBounds(DisplayRect bounds);
    DisplayRect bounds() const;

    void setLayout(Layout layout);
    Layout layout() const;
    // Rebuilds the layout table from the current keyboard layout and stores it.
    void refreshLayout();
    // Rebuilds the layout table each time the platform announces a layout change.
    void observeLayoutChanges();

    // A fresh table for the current keyboard layout: macOS key codes 0 to 127, first
    // unshifted, then shifted; the first key found for a character wins.
    static Layout buildLayoutTable(EventServices& services);
    // Posts the press and release of one media key. Callable from any thread.
    static void postMediaKey(EventServices& services, MediaKey key);
    // The event flag mask of a set of modifiers.
    static std::uint64_t eventFlags(KeyModifiers modifiers);

    // Unlocks the lock screen by typing the password. Blocks for the whole sequence
    // (about 6 s when the screen stays locked): call it from a task, never from the
    // input queue. The password's buffer is wiped before returning.
    UnlockResult::Outcome unlock(std::string password, bool allowed);
    // Runs `unlock` on the injector's unlock queue, one request after another, and
    // reports the outcome from there.
    void unlockAsync(std::string password, bool allowed, std::function<void(UnlockResult::Outcome)> done);
    // Types the password and Return on the input queue and waits until that finished.
    // Never call it from the input queue. Wipes `password`.
    void typeSecret(std::string& password);

    // Snapshots, read through the queue (never call them from the queue itself).
    std::set<MouseButton> heldButtons();
    std::set<std::uint16_t> heldKeys();

    SerialQueue& queue() { return queue_; }

private:
    struct Tag {};

public:
    InputInjector(Tag, std::shared_ptr<EventServices> services, std::shared_ptr<Uptime> uptime,
                  Sleeper sleeper, UnlockTiming timing);

private:
    struct LastClick {
        double time = 0;
        DisplayPoint location;
        MouseButton button = MouseButton::left;
        std::int64_t count = 0;
    };
    struct InjectedPointer {
        DisplayPoint location;
        double time = 0;
    };

    // All of these run on queue_.
    void apply(const InputEvent& event);
    DisplayPoint referencePoint();
    DisplayPoint clampToDisplays(DisplayPoint p);
    void move(double dx, double dy);
    void moveTo(double x, double y);
    void postMove(DisplayPoint to, DisplayPoint delta);
    void postButton(MouseButton button, bool down);
    void scroll(double dx, double dy);
    void postKey(std::uint16_t keyCode, bool down, std::uint64_t flags);
    void shortcut(const std::string& character, KeyModifiers modifiers);
    void typeText(std::string_view text);
    void typeSecretOnQueue(std::string& password);
    void release();
    std::optional<LayoutEntry> lookUp(const std::string& character) const;

    SerialQueue queue_{"quorvel.input"};
    SerialQueue unlockQueue_{"quorvel.unlock"};
    std::shared_ptr<EventServices> services_;
    std::shared_ptr<Uptime> uptime_;
    Sleeper sleeper_;
    UnlockTiming timing_;

    std::set<MouseButton> heldButtons_;
    std::set<std::uint16_t> heldKeys_;
    std::optional<LastClick> lastClick_;
    std::optional<InjectedPointer> injectedPointer_;

    std::mutex refreshMutex_;  // held for a whole rebuild; the layout lock only for its store
    mutable std::mutex layoutMutex_;
    Layout layout_;
    mutable std::mutex boundsMutex_;
    DisplayRect bounds_;
};

}  // namespace quorvel
