#pragma once

// EventServices on an X11 display through the XTEST extension.
//
// - macOS key codes become evdev key codes (X key code = evdev + 8, EvdevKeyMap).
// - Event flags become modifier key state: before each key event the Shift, Control,
//   Alt and Super keys are pressed or released so that exactly the requested ones are
//   down, and put back afterwards. Command becomes Control, or Super when the user
//   default "commandKey" is "super"; Option is Alt. The command keys themselves (key
//   codes 55 and 54) are the Super keys.
// - Unicode text is typed character by character with the key and shift level that
//   produce it in the current keymap, or else on a spare key code bound to the
//   character's keysym. A binding is kept while it is in use and put back to nothing
//   once it has been idle for two seconds, since clients translate a key event when
//   they read it, which may be well after it was sent.
// - Pixel scrolling becomes wheel clicks (buttons 4/5 vertical, 6/7 horizontal) of
//   `pixelsPerWheelClick` pixels, the remainder carried to the next event.
// - Media keys become the XF86Audio* keysyms.
// - Displays are the RandR monitors, in global display space (the primary monitor's
//   top-left corner is the origin).
// - Layout translation reads the server's XKB keymap through xkbcommon; a watcher
//   thread on a second connection notices keyboard, layout and group changes, and the
//   layout-changed handler then runs as a task of the shared pool.
// - Input may be posted when XTEST is present; the lock state comes from logind or the
//   screen saver (SessionLock); user activity resets the screen saver and forces DPMS on.
// - The double-click interval is the desktop's XSETTINGS Net/DoubleClickTime, else 400 ms.

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/event_services.h"
#include "platform/user_defaults.h"

struct _XDisplay;

namespace quorvel {

class X11EventServices final : public EventServices {
public:
    enum class CommandKey { control, super };

    // Wheel clicks per pixel of scrolling: GTK and Qt scroll three lines of about 17
    // pixels for one wheel click, so 50 pixels of phone scrolling make one click.
    static constexpr double pixelsPerWheelClick = 50;
    // At most this many wheel clicks come out of one scroll event.
    static constexpr int maxWheelClicksPerEvent = 40;
    // The double-click interval when the desktop publishes none.
    static constexpr double defaultDoubleClickInterval = 0.4;

    // Opens the display (empty name: $DISPLAY); none when it cannot be opened. The
    // command key is read from `defaults` ("commandKey": "control" or "super").
    static std::shared_ptr<X11EventServices> open(const UserDefaults* defaults = nullptr,
                                                  const std::string& displayName = {});
    static CommandKey commandKeyFrom(const UserDefaults* defaults);

    ~X11EventServices() override;

    bool postMouseEvent(const MouseEvent& event) override;
    bool postScrollEvent(const ScrollEvent& event) override;
    bool postKeyboardEvent(const KeyboardEvent& event) override;
    bool postSystemDefinedEvent(const SystemDefinedEvent& event) override;
    std::optional<DisplayPoint> cursorLocation() override;
    std::vector<DisplayRect> activeDisplayBounds() override;
    double doubleClickInterval() override;
    bool hasKeyboardLayout() override;
    std::optional<std::u16string> translateKey(std::uint16_t keyCode, bool shift) override;
    void setKeyboardLayoutChangedHandler(std::function<void()> handler) override;
    bool canPostInput() override;
    bool isScreenLocked() override;
    bool declareUserActivity() override;

    CommandKey commandKey() const { return commandKey_; }

    struct State;  // X and xkbcommon state, guarded by mutex_

private:
    struct Tag {};

public:
    X11EventServices(Tag, _XDisplay* display, _XDisplay* watchDisplay, CommandKey commandKey);

private:
    void watch();
    void announceLayoutChange();

    std::mutex mutex_;
    std::unique_ptr<State> state_;
    CommandKey commandKey_;

    std::mutex handlerMutex_;
    std::function<void()> layoutChanged_;

    std::atomic<std::uint64_t> keymapGeneration_{1};
    std::thread watcher_;
    int stopPipe_[2] = {-1, -1};
};

}  // namespace quorvel
