#include "platform/linux/session_lock.h"

#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "kit/log/log.h"
#include "platform/linux/dbus/sd_bus_handles.h"

namespace quorvel::SessionLock {

namespace {

constexpr std::uint64_t kCallTimeoutMicros = 1'000'000;

// A bus of `open` (sd_bus_open_system or _user) whose calls wait at most a second; null
// when it cannot be opened.
sdbus::Bus openBus(int (*open)(sd_bus**)) {
    sd_bus* raw = nullptr;
    const int opened = open(&raw);
    sdbus::Bus bus(raw);
    if (opened < 0) return nullptr;
    sd_bus_set_method_call_timeout(bus.get(), kCallTimeoutMicros);
    return bus;
}

// This process's login session, else the one the session manager named in
// XDG_SESSION_ID (a process started outside the session's cgroup, as LogindSystemControl
// locks it), else the user's graphical one.
std::optional<std::string> sessionId() {
    char* session = nullptr;
    if (sd_pid_get_session(0, &session) < 0 || session == nullptr) {
        session = nullptr;
        if (const char* id = std::getenv("XDG_SESSION_ID"); id && *id) return std::string(id);
        if (sd_uid_get_display(getuid(), &session) < 0 || session == nullptr) return std::nullopt;
    }
    std::string id(session);
    std::free(session);
    return id;
}

}  // namespace

std::optional<bool> logindLockedHint() {
    const sdbus::Bus bus = openBus(sd_bus_open_system);
    if (!bus) return std::nullopt;

    std::string path = "/org/freedesktop/login1/session/auto";
    if (auto id = sessionId()) {
        sdbus::Error error;
        sd_bus_message* raw = nullptr;
        const int called = sd_bus_call_method(bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                                              "org.freedesktop.login1.Manager", "GetSession", &error.error,
                                              &raw, "s", id->c_str());
        const sdbus::Message reply(raw);
        if (called < 0) return std::nullopt;
        const char* object = nullptr;
        if (sd_bus_message_read(reply.get(), "o", &object) < 0 || object == nullptr) return std::nullopt;
        path = object;
    }
    sdbus::Error error;
    int locked = 0;
    if (sd_bus_get_property_trivial(bus.get(), "org.freedesktop.login1", path.c_str(),
                                    "org.freedesktop.login1.Session", "LockedHint", &error.error, 'b',
                                    &locked) < 0)
        return std::nullopt;
    return locked != 0;
}

std::optional<bool> screenSaverActive() {
    const sdbus::Bus bus = openBus(sd_bus_open_user);
    if (!bus) return std::nullopt;
    // GNOME and most desktops publish the object at /org/freedesktop/ScreenSaver, KDE
    // also at /ScreenSaver.
    for (const char* path : {"/org/freedesktop/ScreenSaver", "/ScreenSaver"}) {
        sdbus::Error error;
        sd_bus_message* raw = nullptr;
        const int called =
            sd_bus_call_method(bus.get(), "org.freedesktop.ScreenSaver", path, "org.freedesktop.ScreenSaver",
                               "GetActive", &error.error, &raw, "");
        const sdbus::Message reply(raw);
        if (called < 0) {
            // No such service at all: the other path will not help either.
            if (sd_bus_error_has_name(&error.error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
                sd_bus_error_has_name(&error.error, SD_BUS_ERROR_NAME_HAS_NO_OWNER))
                return std::nullopt;
            continue;
        }
        int active = 0;
        if (sd_bus_message_read(reply.get(), "b", &active) < 0) continue;
        return active != 0;
    }
    return std::nullopt;
}

bool isLocked() {
    if (auto hint = logindLockedHint()) return *hint;
    if (screenSaverActive().value_or(false))
        log(LogLevel::info, "input",
            "the screen saver is active but logind tells no lock state: the session does not count as "
            "locked");
    return false;
}

}  // namespace quorvel::SessionLock
