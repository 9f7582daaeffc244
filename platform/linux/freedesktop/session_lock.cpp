/*
 * Asks logind on the system bus for a session's lock hint and lets that answer alone decide
 * isLocked; the screen saver's state, read from the user bus, only feeds a log line. Both queries
 * open their own connection and return nullopt when they get no answer, so "unknown" stays apart
 * from "unlocked" until isLocked turns it into false.
 */
#include "platform/linux/freedesktop/session_lock.h"

#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "kit/log/log.h"

namespace quorvel::SessionLock {

namespace {

// One second in microseconds, the unit sd-bus takes. It limits each call by itself, so two calls
// in a row can wait twice as long.
constexpr std::uint64_t kCallTimeoutMicros = 1'000'000;

// Declared first in each query, so it is destroyed last, after the replies and errors received
// through it.
struct Bus {
    sd_bus* bus = nullptr;
    ~Bus() {
        if (bus) sd_bus_flush_close_unref(bus);
    }
};

struct BusError {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~BusError() { sd_bus_error_free(&error); }
};

// Owns a reply. Strings read from it point into the message and die with it.
struct Message {
    sd_bus_message* message = nullptr;
    ~Message() {
        if (message) sd_bus_message_unref(message);
    }
};

// This process's login session, else the one the session manager named in
// XDG_SESSION_ID (a process started outside the session's cgroup, as LogindSystemControl
// locks it), else the user's graphical one.
std::optional<std::string> sessionId() {
    char* session = nullptr;
    if (sd_pid_get_session(0, &session) < 0 || session == nullptr) {
        // Cleared so that the null check after the next lookup judges that lookup alone.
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
    Bus bus;
    if (sd_bus_open_system(&bus.bus) < 0) return std::nullopt;
    sd_bus_set_method_call_timeout(bus.bus, kCallTimeoutMicros);

    // Used when sessionId finds nothing: logind itself then picks the session. An id that
    // GetSession rejects gives nullopt instead of falling back to this path.
    std::string path = "/org/freedesktop/login1/session/auto";
    if (auto id = sessionId()) {
        BusError error;
        Message reply;
        if (sd_bus_call_method(bus.bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                               "org.freedesktop.login1.Manager", "GetSession", &error.error, &reply.message,
                               "s", id->c_str()) < 0)
            return std::nullopt;
        const char* object = nullptr;
        if (sd_bus_message_read(reply.message, "o", &object) < 0 || object == nullptr) return std::nullopt;
        // Copied because the reply that holds the string is released at the end of this block.
        path = object;
    }
    BusError error;
    // An int, not a bool: sd-bus writes a 'b' value as a full int.
    int locked = 0;
    if (sd_bus_get_property_trivial(bus.bus, "org.freedesktop.login1", path.c_str(),
                                    "org.freedesktop.login1.Session", "LockedHint", &error.error, 'b',
                                    &locked) < 0)
        return std::nullopt;
    return locked != 0;
}

std::optional<bool> screenSaverActive() {
    Bus bus;
    if (sd_bus_open_user(&bus.bus) < 0) return std::nullopt;
    sd_bus_set_method_call_timeout(bus.bus, kCallTimeoutMicros);
    // GNOME and most desktops publish the object at /org/freedesktop/ScreenSaver, KDE
    // also at /ScreenSaver.
    for (const char* path : {"/org/freedesktop/ScreenSaver", "/ScreenSaver"}) {
        BusError error;
        Message reply;
        if (sd_bus_call_method(bus.bus, "org.freedesktop.ScreenSaver", path, "org.freedesktop.ScreenSaver",
                               "GetActive", &error.error, &reply.message, "") < 0) {
            // No such service at all: the other path will not help either.
            if (sd_bus_error_has_name(&error.error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
                sd_bus_error_has_name(&error.error, SD_BUS_ERROR_NAME_HAS_NO_OWNER))
                return std::nullopt;
            // Any other error, such as no object at this path, still leaves the second path to
            // try.
            continue;
        }
        int active = 0;
        if (sd_bus_message_read(reply.message, "b", &active) < 0) continue;
        return active != 0;
    }
    return std::nullopt;
}

bool isLocked() {
    // A hint of false is an answer too and returns here, without asking the screen saver.
    if (auto hint = logindLockedHint()) return *hint;
    if (screenSaverActive().value_or(false))
        log(LogLevel::info, "input",
            "the screen saver is active but logind tells no lock state: the session does not count as "
            "locked");
    return false;
}

}  // namespace quorvel::SessionLock
