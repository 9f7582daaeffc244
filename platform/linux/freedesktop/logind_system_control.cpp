#include "platform/linux/freedesktop/logind_system_control.h"

#include <systemd/sd-login.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/freedesktop/sd_bus_handles.h"
#include "platform/linux/x11/x11_display_wake.h"

namespace quorvel {

namespace {

constexpr std::uint64_t kCallTimeoutMicros = 1'000'000;
constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

bool openSystem(sdbus::Bus& bus) {
    if (sd_bus_open_system(&bus.bus) < 0) return false;
    sd_bus_set_method_call_timeout(bus.bus, kCallTimeoutMicros);
    return true;
}

bool openUser(sdbus::Bus& bus) {
    if (sd_bus_open_user(&bus.bus) < 0) return false;
    sd_bus_set_method_call_timeout(bus.bus, kCallTimeoutMicros);
    return true;
}

std::optional<std::string> takeString(int result, char* text) {
    if (result < 0 || text == nullptr) {
        if (result >= 0) std::free(text);
        return std::nullopt;
    }
    std::string value(text);
    std::free(text);
    return value;
}

std::optional<std::string> sessionPath(sd_bus* bus, const std::string& id) {
    sdbus::Error error;
    sdbus::Message reply;
    if (sd_bus_call_method(bus, kLogind, kLogindPath, kManager, "GetSession", &error.error, &reply.message,
                           "s", id.c_str()) < 0)
        return std::nullopt;
    const char* path = nullptr;
    if (sd_bus_message_read(reply.message, "o", &path) < 0 || path == nullptr) return std::nullopt;
    return std::string(path);
}

std::optional<std::string> sessionPathOfThisProcess(sd_bus* bus) {
    sdbus::Error error;
    sdbus::Message reply;
    if (sd_bus_call_method(bus, kLogind, kLogindPath, kManager, "GetSessionByPID", &error.error,
                           &reply.message, "u", static_cast<std::uint32_t>(getpid())) < 0)
        return std::nullopt;
    const char* path = nullptr;
    if (sd_bus_message_read(reply.message, "o", &path) < 0 || path == nullptr) return std::nullopt;
    return std::string(path);
}

// The object paths of this user's sessions, those on a seat first.
std::vector<std::string> sessionPathsOfThisUser(sd_bus* bus) {
    sdbus::Error error;
    sdbus::Message reply;
    std::vector<std::string> seated, other;
    if (sd_bus_call_method(bus, kLogind, kLogindPath, kManager, "ListSessions", &error.error, &reply.message,
                           "") < 0)
        return {};
    if (sd_bus_message_enter_container(reply.message, 'a', "(susso)") < 0) return {};
    const std::uint32_t me = getuid();
    for (;;) {
        const char *id = nullptr, *user = nullptr, *seat = nullptr, *path = nullptr;
        std::uint32_t uid = 0;
        int r = sd_bus_message_read(reply.message, "(susso)", &id, &uid, &user, &seat, &path);
        if (r <= 0) break;
        if (uid != me || path == nullptr) continue;
        (seat && *seat ? seated : other).emplace_back(path);
    }
    seated.insert(seated.end(), other.begin(), other.end());
    return seated;
}

// Candidate sessions in order of preference, without repeats.
std::vector<std::string> candidateSessions(sd_bus* bus) {
    std::vector<std::string> paths;
    auto add = [&](std::optional<std::string> path) {
        if (path && std::find(paths.begin(), paths.end(), *path) == paths.end()) paths.push_back(*path);
    };
    char* text = nullptr;
    if (auto id = takeString(sd_pid_get_session(0, &text), text)) add(sessionPath(bus, *id));
    if (const char* id = std::getenv("XDG_SESSION_ID"); id && *id) add(sessionPath(bus, id));
    add(sessionPathOfThisProcess(bus));
    text = nullptr;
    if (auto id = takeString(sd_uid_get_display(getuid(), &text), text)) add(sessionPath(bus, *id));
    for (auto& path : sessionPathsOfThisUser(bus)) add(std::move(path));
    return paths;
}

bool call(sd_bus* bus, const char* service, const char* path, const char* interface, const char* method) {
    sdbus::Error error;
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
    sdbus::Bus bus;
    if (!openUser(bus)) return false;
    for (const auto& saver : kScreenSavers)
        if (call(bus.bus, saver.service, saver.path, saver.interface, method)) return true;
    return false;
}

}  // namespace

void LogindSystemControl::lockScreen() {
    {
        sdbus::Bus bus;
        if (openSystem(bus)) {
            for (const auto& path : candidateSessions(bus.bus))
                if (call(bus.bus, kLogind, path.c_str(), "org.freedesktop.login1.Session", "Lock")) return;
        }
    }
    callScreenSaver("Lock");
}

void LogindSystemControl::sleep() {
    sdbus::Bus bus;
    if (!openSystem(bus)) return;
    sdbus::Error error;
    // false: no interactive authentication; when polkit refuses, nothing happens.
    sd_bus_call_method(bus.bus, kLogind, kLogindPath, kManager, "Suspend", &error.error, nullptr, "b", 0);
}

void LogindSystemControl::wakeDisplay() {
    X11DisplayWake::wake();
    callScreenSaver("SimulateUserActivity");
}

}  // namespace quorvel
