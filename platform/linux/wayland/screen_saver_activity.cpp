#include "platform/linux/wayland/screen_saver_activity.h"

#include <systemd/sd-bus.h>

#include "platform/linux/dbus/sd_bus_handles.h"

namespace quorvel::wayland {

bool simulateScreenSaverActivity() {
    sd_bus* raw = nullptr;
    const int opened = sd_bus_open_user(&raw);
    const sdbus::Bus bus(raw);
    if (opened < 0) return false;
    sd_bus_creds* creds = nullptr;
    if (sd_bus_get_name_creds(bus.get(), "org.freedesktop.ScreenSaver", 0, &creds) < 0) return false;
    sd_bus_creds_unref(creds);
    bool sent = false;
    // Desktops serve one path or both; a call to a path without the object only gets
    // an error back, which nobody waits for. Both ask for the same thing.
    for (const char* path : {"/ScreenSaver", "/org/freedesktop/ScreenSaver"}) {
        sd_bus_message* message = nullptr;
        if (sd_bus_message_new_method_call(bus.get(), &message, "org.freedesktop.ScreenSaver", path,
                                           "org.freedesktop.ScreenSaver", "SimulateUserActivity") < 0)
            continue;
        const sdbus::Message call(message);
        sd_bus_message_set_auto_start(message, 0);
        sd_bus_message_set_expect_reply(message, 0);
        if (sd_bus_send(bus.get(), message, nullptr) >= 0) sent = true;
    }
    sd_bus_flush(bus.get());
    return sent;
}

}  // namespace quorvel::wayland
