#include "platform/linux/wayland/desktop_settings.h"

#include <systemd/sd-bus.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/linux/c_handle.h"
#include "platform/linux/dbus/sd_bus_handles.h"
#include "platform/linux/wayland/gsettings_access.h"

namespace quorvel::wayland {

namespace {

// Plausible double-click intervals (ms): a value outside is a broken setting.
constexpr int kShortestDoubleClick = 100, kLongestDoubleClick = 5000;

std::optional<double> intervalOf(long long milliseconds) {
    if (milliseconds < kShortestDoubleClick || milliseconds > kLongestDoubleClick) return std::nullopt;
    return double(milliseconds) / 1000.0;
}

std::string trimmed(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r");
    return std::string(s.substr(first, last - first + 1));
}

std::string fileText(const std::string& path) {
    std::ifstream in(path);
    if (!in) return {};
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// kdeglobals files from the most to the least specific: the user's, then the
// system's (XDG_CONFIG_DIRS).
std::vector<std::string> kdeglobalsPaths() {
    std::vector<std::string> paths;
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config)
        paths.push_back(std::string(config) + "/kdeglobals");
    else if (const char* home = std::getenv("HOME"); home && *home)
        paths.push_back(std::string(home) + "/.config/kdeglobals");
    const char* dirs = std::getenv("XDG_CONFIG_DIRS");
    std::string_view list = dirs && *dirs ? dirs : "/etc/xdg";
    while (!list.empty()) {
        const auto colon = list.find(':');
        const auto dir = list.substr(0, colon);
        if (!dir.empty()) paths.push_back(std::string(dir) + "/kdeglobals");
        if (colon == std::string_view::npos) break;
        list.remove_prefix(colon + 1);
    }
    return paths;
}

}  // namespace

bool desktopIs(std::string_view desktop) {
    const char* value = std::getenv("XDG_CURRENT_DESKTOP");
    std::string_view list = value ? value : "";
    while (!list.empty()) {
        const auto colon = list.find(':');
        if (list.substr(0, colon) == desktop) return true;
        if (colon == std::string_view::npos) break;
        list.remove_prefix(colon + 1);
    }
    return false;
}

std::optional<std::uint32_t> inputSourceGroup(const InputSources& sources, const InputSources& mostRecent) {
    if (sources.empty() || mostRecent.empty()) return std::nullopt;
    for (std::size_t i = 0; i < sources.size(); ++i)
        if (sources[i] == mostRecent.front()) return std::uint32_t(i % 3);
    return std::nullopt;
}

std::optional<std::uint32_t> kdeActiveLayout() {
    // One connection for all calls (a layout table asks once per key); reopened after
    // a failure. sd-bus connections are not thread-safe: the lock serialises them.
    static std::mutex lock;
    static sdbus::Bus bus(nullptr);
    std::lock_guard guard(lock);
    if (!bus) {
        sd_bus* raw = nullptr;
        const int opened = sd_bus_open_user(&raw);
        bus = sdbus::Bus(raw);
        if (opened < 0) {
            bus = sdbus::Bus(nullptr);
            return std::nullopt;
        }
        sd_bus_set_method_call_timeout(bus.get(), 1'000'000);
    }
    sdbus::Error error;
    sd_bus_message* reply = nullptr;
    const int called = sd_bus_call_method(bus.get(), "org.kde.keyboard", "/Layouts",
                                          "org.kde.KeyboardLayouts", "getLayout", &error.error, &reply, "");
    const sdbus::Message message(reply);
    std::uint32_t layout = 0;
    if (called < 0 || sd_bus_message_read(message.get(), "u", &layout) < 0) {
        if (!sd_bus_is_open(bus.get())) bus = sdbus::Bus(nullptr);
        return std::nullopt;
    }
    return layout;
}

std::optional<double> gnomeDoubleClickInterval() {
    Settings settings = settingsWith("org.gnome.desktop.peripherals.mouse", {"double-click"});
    if (!settings) return std::nullopt;
    return intervalOf(g_settings_get_int(settings.get(), "double-click"));
}

std::optional<double> kdeDoubleClickInterval(std::string_view kdeglobals) {
    bool inKdeGroup = false;
    std::optional<double> found;
    while (!kdeglobals.empty()) {
        const auto end = kdeglobals.find('\n');
        const std::string line = trimmed(kdeglobals.substr(0, end));
        kdeglobals.remove_prefix(end == std::string_view::npos ? kdeglobals.size() : end + 1);
        if (line.starts_with('[')) {
            inKdeGroup = line == "[KDE]";
            continue;
        }
        if (!inKdeGroup) continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos || trimmed(std::string_view(line).substr(0, eq)) != "DoubleClickInterval")
            continue;
        const std::string value = trimmed(std::string_view(line).substr(eq + 1));
        long long ms = 0;
        const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
        found = ec == std::errc() && ptr == value.data() + value.size() ? intervalOf(ms) : std::nullopt;
    }
    return found;
}

std::optional<double> desktopDoubleClickInterval() {
    if (desktopIs("GNOME")) return gnomeDoubleClickInterval();
    if (desktopIs("KDE")) {
        for (const auto& path : kdeglobalsPaths())
            if (auto interval = kdeDoubleClickInterval(fileText(path))) return interval;
    }
    return std::nullopt;
}

}  // namespace quorvel::wayland
