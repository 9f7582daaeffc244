/*
 * Finds a readable name for this computer by asking several sources in turn: the hostname service
 * over D-Bus, the machine-info file, then the plain host name if that is allowed. A source that
 * fails or holds an empty name yields none, and localizedName moves on to the next.
 */
#include "platform/linux/freedesktop/linux_computer_name.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>

namespace quorvel {

namespace {

// For "  a b " the first kept index is 2 and the last is 4, so three characters, "a b", remain.
// Text of blanks alone gives an empty string.
std::string trimmed(const std::string& s) {
    auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

// One shell-style value: 'single', "double with \\ escapes", or bare with \ escapes.
std::string unquote(const std::string& raw) {
    std::string value = trimmed(raw), out;
    // The open quote character, or 0 outside quotes. Quotes can open and close within one value,
    // so 'Den'" PC" becomes Den PC.
    char quote = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (quote == '\'') {
            if (c == '\'') {
                quote = 0;
            } else {
                out += c;
            }
        } else if (c == '\\' && i + 1 < value.size() && quote != '\'') {
            // Takes the next character as it is, so "\"TV\"" in double quotes gives "TV" with its
            // inner quotes. A backslash at the very end has nothing to escape and is kept.
            out += value[++i];
        } else if (quote == '"') {
            if (c == '"') {
                quote = 0;
            } else {
                out += c;
            }
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> LinuxComputerName::localizedName() {
    if (auto name = prettyNameFromHostnamed()) return name;
    if (auto name = prettyNameFromMachineInfo(sources_.machineInfo)) return name;
    if (sources_.useHostName) {
        // One byte more than is offered to gethostname, so the zeroed last byte always ends the
        // text.
        char host[HOST_NAME_MAX + 1] = {};
        if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') return std::string(host);
    }
    return std::nullopt;
}

std::optional<std::string> LinuxComputerName::prettyNameFromMachineInfo(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::string line;
    std::optional<std::string> found;
    while (std::getline(in, line)) {
        std::string t = trimmed(line);
        if (t.rfind("PRETTY_HOSTNAME=", 0) != 0) continue;
        // 16 is the length of "PRETTY_HOSTNAME=". The loop goes on after a match, so the last
        // assignment wins, as in a shell; if that one is empty, the result is none.
        found = unquote(t.substr(16));
    }
    if (!found || found->empty()) return std::nullopt;
    return found;
}

std::optional<std::string> LinuxComputerName::prettyNameFromHostnamed() const {
    // The address "none" turns this source off, an empty one selects the system bus, and other
    // text is used as the address of a bus to connect to.
    if (sources_.busAddress == "none") return std::nullopt;
    sd_bus* bus = nullptr;
    int r = 0;
    if (sources_.busAddress.empty()) {
        r = sd_bus_open_system(&bus);
    } else {
        r = sd_bus_new(&bus);
        if (r >= 0) r = sd_bus_set_address(bus, sources_.busAddress.c_str());
        // Makes sd-bus send the Hello call that a message bus expects before it routes other
        // calls.
        if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
        if (r >= 0) r = sd_bus_start(bus);
    }
    if (r < 0) {
        sd_bus_unref(bus);
        return std::nullopt;
    }
    // sd-bus counts in microseconds, so a count of 500 becomes 500000. The limit keeps a silent
    // service from holding up the caller for long.
    sd_bus_set_method_call_timeout(bus, std::uint64_t(sources_.busTimeout.count()) * 1000);
    char* pretty = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    r = sd_bus_get_property_string(bus, "org.freedesktop.hostname1", "/org/freedesktop/hostname1",
                                   "org.freedesktop.hostname1", "PrettyHostname", &error, &pretty);
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    std::optional<std::string> name;
    // The string is copied because `pretty` is allocated by sd-bus and freed below; it stays null
    // when the call fails, which free accepts.
    if (r >= 0 && pretty && *pretty) name = std::string(pretty);
    std::free(pretty);
    return name;
}

}  // namespace quorvel
