/*
 * Locks the screen, suspends the machine and wakes the display through D-Bus: logind on the system
 * bus, screen savers on the user bus. Locking walks the sessions collected by candidateSessions
 * until logind accepts one, and turns to the screen savers when none is accepted. Each operation
 * opens its own connection, blocks for the replies and reports no outcome to its caller.
 */
#include "platform/linux/freedesktop/logind_system_control.h"

#include <systemd/sd-login.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/dbus/sd_bus_handles.h"

namespace quorvel {

namespace {

// One second for each call, not for a whole operation: three sessions that do not answer can hold
// up lockScreen for three seconds in the Lock calls alone.
constexpr std::uint64_t kCallTimeoutMicros = 1'000'000;
constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

sdbus::Bus withTimeout(int opened, sd_bus* bus) {
    if (opened < 0) return nullptr;
    sdbus::Bus handle(bus);
    sd_bus_set_method_call_timeout(bus, kCallTimeoutMicros);
    return handle;
}

sdbus::Bus openSystem() {
    sd_bus* bus = nullptr;
    // Opened in a statement of its own because the order of evaluating arguments is unspecified:
    // nested in the call below, bus could be read while still null.
    int opened = sd_bus_open_system(&bus);
    return withTimeout(opened, bus);
}

sdbus::Bus openUser() {
    sd_bus* bus = nullptr;
    int opened = sd_bus_open_user(&bus);
    return withTimeout(opened, bus);
}

// Reads one object path from a method reply.
std::optional<std::string> objectPath(int called, sd_bus_message* reply) {
    sdbus::Message owned(reply);
    if (called < 0) return std::nullopt;
    const char* path = nullptr;
    if (sd_bus_message_read(reply, "o", &path) < 0 || path == nullptr) return std::nullopt;
    // path points into the reply, which owned releases on return, so the text has to be copied
    // out.
    return std::string(path);
}

// The text an sd-login query returned, freed here.
std::optional<std::string> takeString(int result, char* text) {
    CHandle<char, std::free> owned(text);
    if (result < 0 || text == nullptr) return std::nullopt;
    return std::string(text);
}

std::optional<std::string> sessionPath(sd_bus* bus, const std::string& id) {
    sdbus::Error error;
    sd_bus_message* reply = nullptr;
    int called = sd_bus_call_method(bus, kLogind, kLogindPath, kManager, "GetSession", &error.error, &reply,
                                    "s", id.c_str());
    return objectPath(called, reply);
}

std::optional<std::string> sessionPathOfThisProcess(sd_bus* bus) {
    sdbus::Error error;
    sd_bus_message* reply = nullptr;
    // Variadic arguments are not converted to the D-Bus signature, so the cast supplies exactly
    // the 32-bit unsigned value that "u" reads.
    int called = sd_bus_call_method(bus, kLogind, kLogindPath, kManager, "GetSessionByPID", &error.error,
                                    &reply, "u", static_cast<std::uint32_t>(getpid()));
    return objectPath(called, reply);
}

// The object paths of this user's sessions, those on a seat first.
std::vector<std::string> sessionPathsOfThisUser(sd_bus* bus) {
    sdbus::Error error;
    sd_bus_message* raw = nullptr;
    int called =
        sd_bus_call_method(bus, kLogind, kLogindPath, kManager, "ListSessions", &error.error, &raw, "");
    sdbus::Message reply(raw);
    if (called < 0 || sd_bus_message_enter_container(raw, 'a', "(susso)") < 0) return {};
    std::vector<std::string> seated, other;
    const std::uint32_t me = getuid();
    for (;;) {
        const char *id = nullptr, *user = nullptr, *seat = nullptr, *path = nullptr;
        std::uint32_t uid = 0;
        // Zero marks the end of the array and a negative result a read error; both stop the loop
        // and keep the sessions gathered so far.
        if (sd_bus_message_read(raw, "(susso)", &id, &uid, &user, &seat, &path) <= 0) break;
        if (uid != me || path == nullptr) continue;
        (seat && *seat ? seated : other).emplace_back(path);
    }
    seated.insert(seated.end(), other.begin(), other.end());
    return seated;
}

// Candidate sessions in order of preference, without repeats.
std::vector<std::string> candidateSessions(sd_bus* bus) {
    // The order runs from the most specific answer to the broadest: the session this process
    // belongs to, the one named in the environment, logind's lookup by PID, the user's display
    // session, then the rest. A process started as a user service often belongs to no session, and
    // then the later sources matter. If the first two both name session "3", its path is kept
    // once.
    std::vector<std::string> paths;
    auto add = [&](std::optional<std::string> path) {
        if (path && std::find(paths.begin(), paths.end(), *path) == paths.end()) paths.push_back(*path);
    };
    char* text = nullptr;
    int result = sd_pid_get_session(0, &text);
    if (auto id = takeString(result, text)) add(sessionPath(bus, *id));
    if (const char* id = std::getenv("XDG_SESSION_ID"); id && *id) add(sessionPath(bus, id));
    add(sessionPathOfThisProcess(bus));
    // takeString has already freed the earlier text. Were the pointer left in place and the next
    // query to fail without setting it, the same memory would be freed twice.
    text = nullptr;
    result = sd_uid_get_display(getuid(), &text);
    if (auto id = takeString(result, text)) add(sessionPath(bus, *id));
    for (auto& path : sessionPathsOfThisUser(bus)) add(std::move(path));
    return paths;
}

bool call(sd_bus* bus, const char* service, const char* path, const char* interface, const char* method) {
    sdbus::Error error;
    // Success means that the method returned without an error within the time-out; any reply
    // content is ignored.
    return sd_bus_call_method(bus, service, path, interface, method, &error.error, nullptr, "") >= 0;
}

struct ScreenSaver {
    const char* service;
    const char* path;
    const char* interface;
};

// GNOME, KDE and most others publish org.freedesktop.ScreenSaver (KDE also at
// /ScreenSaver); older GNOME only org.gnome.ScreenSaver.
constexpr ScreenSaver kScreenSavers[] = {
    {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver"},
    {"org.freedesktop.ScreenSaver", "/ScreenSaver", "org.freedesktop.ScreenSaver"},
    {"org.gnome.ScreenSaver", "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver"},
};

// Calls `method` on the first screen saver that takes it.
bool callScreenSaver(const char* method) {
    sdbus::Bus bus = openUser();
    if (!bus) return false;
    for (const auto& saver : kScreenSavers)
        if (call(bus.get(), saver.service, saver.path, saver.interface, method)) return true;
    return false;
}

}  // namespace

LogindSystemControl::LogindSystemControl(std::function<void()> wakeDisplayServer)
    : wakeDisplayServer_(std::move(wakeDisplayServer)) {}

void LogindSystemControl::lockScreen() {
    if (sdbus::Bus bus = openSystem()) {
        for (const auto& path : candidateSessions(bus.get()))
            if (call(bus.get(), kLogind, path.c_str(), "org.freedesktop.login1.Session", "Lock")) return;
    }
    // Reached when the system bus cannot be opened, when there is no candidate, or when logind
    // refused every one. An accepted Lock returns earlier, although logind only signals the
    // session and leaves the locking to the desktop.
    callScreenSaver("Lock");
}

void LogindSystemControl::sleep() {
    sdbus::Bus bus = openSystem();
    // Suspending has no second route: without the system bus the request is dropped.
    if (!bus) return;
    sdbus::Error error;
    // false: no interactive authentication; when polkit refuses, nothing happens.
    sd_bus_call_method(bus.get(), kLogind, kLogindPath, kManager, "Suspend", &error.error, nullptr, "b", 0);
}

void LogindSystemControl::wakeDisplay() {
    // The callback may be empty. The screen saver is called in either case, because the two act
    // independently and neither result is checked.
    if (wakeDisplayServer_) wakeDisplayServer_();
    callScreenSaver("SimulateUserActivity");
}

}  // namespace quorvel
