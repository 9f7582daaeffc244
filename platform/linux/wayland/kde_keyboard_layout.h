#pragma once

// The layout KDE Plasma's keyboard types on (the keymap's group), kept from KWin's
// change notices so that a read costs no round trip.
//
// One session-bus connection of its own matches org.kde.KeyboardLayouts'
// layoutChanged(u) and layoutListChanged() on /Layouts, and the owner changes of
// org.kde.keyboard (KWin offers the service only with two layouts or more, and may
// restart). getLayout is asked once at the start, after a reconnect, and after a
// notice that leaves the layout unknown (a new list, a new owner). Each read first
// handles the notices already queued on the connection, without blocking: a switch
// KWin made before the read reached this connection before any later reply, so it is
// followed. When the connection fails, the read falls back to a fresh
// kdeActiveLayout(), and the next read connects anew.
//
// Thread-safe: any thread may call layout(); calls are serialised (an sd-bus
// connection is not thread-safe).

#include <systemd/sd-bus.h>

#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/linux/dbus/sd_bus_handles.h"

namespace quorvel::wayland {

class KdeKeyboardLayout {
public:
    KdeKeyboardLayout() = default;
    KdeKeyboardLayout(const KdeKeyboardLayout&) = delete;
    KdeKeyboardLayout& operator=(const KdeKeyboardLayout&) = delete;

    // The layout in use; none when KWin offers no layout service (a single layout)
    // or does not answer within a second.
    std::optional<std::uint32_t> layout();

private:
    // Under mutex_.
    bool connect();
    void disconnect();
    void ask();
    static int onLayoutChanged(sd_bus_message* message, void* self, sd_bus_error* error);
    static int onUnknownLayout(sd_bus_message* message, void* self, sd_bus_error* error);

    std::mutex mutex_;
    // The matches are released before the connection they are registered on.
    sdbus::Bus bus_{nullptr};
    sdbus::Slot changed_{nullptr}, listChanged_{nullptr}, ownerChanged_{nullptr};
    std::optional<std::uint32_t> layout_;  // the last word from KWin
    bool known_ = false;                   // whether layout_ is still KWin's word
};

}  // namespace quorvel::wayland
