#pragma once

// The keyboard layout KDE Plasma has in use, from KWin's org.kde.keyboard service
// (/Layouts, org.kde.KeyboardLayouts). getLayout is the index of the layout in use in
// the configured list, which is the group of the keymap KWin gives its clients (it
// compiles the list in that order); layoutChanged tells every switch. KWin tells the
// group in wl_keyboard.modifiers only to the window with the keyboard focus, so a
// program without a window learns it only here. KWin offers the service only while
// two or more layouts are configured: with one, there is no answer (group 0).
//
// Thread-safe. The connection is this object's own; its signals are read whenever
// current() is called, so a switch is seen by the next call without a thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/linux/dbus/sd_bus_handles.h"

namespace quorvel::wayland {

class KdeKeyboardLayout {
public:
    // On the session bus; null when there is none.
    static std::shared_ptr<KdeKeyboardLayout> open();

    // The index of the layout in use; none while KWin offers no layout service.
    std::optional<std::uint32_t> current();

    struct Tag {};
    KdeKeyboardLayout(Tag, sdbus::Bus bus);

private:
    static int onLayoutChanged(sd_bus_message* m, void* userdata, sd_bus_error*);
    static int onListChanged(sd_bus_message* m, void* userdata, sd_bus_error*);

    std::mutex lock_;
    sdbus::Bus bus_;
    sdbus::Slot changed_, listChanged_, owner_;
    std::optional<std::uint32_t> layout_;  // under lock_; none: ask again
};

}  // namespace quorvel::wayland
