#pragma once

// InputInjector turns the phone's remote input into synthetic input events of this
// computer: relative and absolute pointer moves, buttons with click counting, drags,
// scrolling, keys with modifier flags, shortcuts by character, typed text, media keys,
// and typing the login password at the lock screen.
//
// Every event is performed on the injector's own serial queue "quorvel.input", in the
// order `handle` was called. The injector decides what the phone's keys mean here (its
// Command modifier is Control, or Super by the user's choice; a line break is Return)
// and hands the platform plain keys, modifier keys and text. The layout table and the shared display's bounds
// are the only state touched from outside that queue; each has its own small lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "kit/dispatch/clocks.h"
#include "kit/dispatch/serial_queue.h"
#include "kit/wire/input_event.h"
#include "kit/wire/payloads.h"
#include "platform/display_geometry.h"
#include "platform/event_services.h"
#include "platform/media_key.h"
#include "platform/user_defaults.h"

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
    // Typed text goes to the platform in pieces of at most this many UTF-16 units;
    // between two pieces, typing that the phone's releaseAll dropped stops.
    static constexpr std::size_t textChunkUnits = 20;
    // Text waiting to be typed, every text event handed in and not yet typed together,
    // may be this long (UTF-8 bytes), far above any paste. A text event that would take
    // it beyond is refused whole and logged, so the queue never holds more than a
    // bounded while of typing.
    static constexpr std::size_t maxPendingTextBytes = InputEvents::Text::maxPendingBytes;

    // Which key the phone's Command modifier holds. Linux has no Command key: Control
    // makes the phone's Command-C, -V and -Z copy, paste and undo as a user expects.
    enum class CommandKey { control, super };
    // The user default "commandKey": "super" is Super, anything else (or nothing) Control.
    static CommandKey commandKeyFrom(const UserDefaults* defaults);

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

    // From any thread: performs the event later on the queue, in call order. The
    // phone's releaseAll also drops, at once, the typing of text events handed in before
    // it that has not run yet (the rest of a text being typed included): the phone
    // asked for everything to stop.
    void handle(InputEvent event);
    // From any thread, when the phone's stay ends (it left, or another took over): the
    // events handed in before still run, text included (the phone sent it, and it is
    // bounded by maxPendingTextBytes), and then every button and key this injector
    // holds is released.
    void finishAndReleaseAll();
    // From any thread: runs `work` on the queue once every event handed in before this
    // call has been performed (its text typed, or dropped by a releaseAll). `work` must
    // be short and must not wait for the queue.
    void afterPendingInput(std::function<void()> work);
    // UTF-8 bytes of text handed in and not yet typed (or dropped).
    std::size_t pendingTextBytes() const { return pendingTextBytes_.load(); }

    // From any thread; applies to key events performed after the call.
    void setCommandKey(CommandKey key);
    CommandKey commandKey() const;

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
    // The modifier keys that the phone's modifiers hold, with Command as `command`.
    static ModifierKeys modifierKeys(KeyModifiers modifiers, CommandKey command);

    // Unlocks the lock screen by typing the password. Blocks for the whole sequence
    // (about 6 s when the screen stays locked): call it from a task, never from the
    // input queue. The password's buffer is wiped before returning. The password is
    // typed only while the platform reports a lock: the state is read at the start,
    // again just before the first character and again before Return, and an unlocked
    // session at any of these ends the request with `alreadyUnlocked` (a user who
    // unlocked at the desk meanwhile gets no password typed into a window).
    UnlockResult::Outcome unlock(std::string password, bool allowed);
    // Runs `unlock` on the injector's unlock queue, one request after another, and
    // reports the outcome from there.
    void unlockAsync(std::string password, bool allowed, std::function<void(UnlockResult::Outcome)> done);
    // Types the password and Return on the input queue and waits until that finished.
    // Never call it from the input queue. Wipes `password`. Returns false, having typed
    // no Return, when the session was found unlocked before the first character or
    // before Return.
    bool typeSecret(std::string& password);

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
    void postKey(std::uint16_t keyCode, bool down, ModifierKeys modifiers);
    void shortcut(const std::string& character, KeyModifiers modifiers);
    // Types text, pressing Return for each line break; stops early when `generation`
    // is given and the phone's releaseAll has moved textGeneration_ past it.
    void typeText(std::string_view text, std::optional<std::uint64_t> generation = std::nullopt);
    void pressReturn();
    bool typeSecretOnQueue(std::string& password);
    void release();
    std::optional<LayoutEntry> lookUp(const std::string& character) const;

    SerialQueue queue_{"quorvel.input"};
    SerialQueue unlockQueue_{"quorvel.unlock"};
    std::shared_ptr<EventServices> services_;
    std::shared_ptr<Uptime> uptime_;
    Sleeper sleeper_;
    UnlockTiming timing_;

    // Moved at once by the phone's releaseAll, from any thread: text events handed in
    // before it carry an older value and are dropped.
    std::atomic<std::uint64_t> textGeneration_{0};
    // Counted up when a text event is handed in, down when its typing has run.
    std::atomic<std::size_t> pendingTextBytes_{0};
    std::atomic<CommandKey> commandKey_{CommandKey::control};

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
