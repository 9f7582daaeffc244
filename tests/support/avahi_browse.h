#pragma once

// What avahi-browse sees of a DNS-SD service type from inside the test environment's
// network namespace, where its avahi-daemon runs.

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"

namespace quorvel::test {

// One resolved instance as avahi-browse -p prints it.
struct BrowsedService {
    std::string name;
    std::uint16_t port = 0;
    std::multiset<std::string> txt;
};

// avahi-browse escapes '.', '\' and non-printable bytes as \DDD in names.
inline std::string unescapeBrowsedName(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 3)));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The TXT field: "a=b" "c=d" (quoted, space separated).
inline std::multiset<std::string> browsedTxtEntries(const std::string& field) {
    std::multiset<std::string> entries;
    std::size_t i = 0;
    while ((i = field.find('"', i)) != std::string::npos) {
        std::size_t end = field.find('"', i + 1);
        if (end == std::string::npos) break;
        entries.insert(field.substr(i + 1, end - i - 1));
        i = end + 1;
    }
    return entries;
}

// The resolved instances of `type`, by name: `avahi-browse -rpt type` in the namespace,
// through the daemon on `bus` (the environment's system bus when empty).
inline std::map<std::string, BrowsedService> browseServices(const std::string& type,
                                                            const std::string& bus = {}) {
    const char* exec = std::getenv("QUORVEL_NETNS_EXEC");
    auto argv = splitWords(exec ? exec : "");
    if (!bus.empty()) argv.insert(argv.end(), {"env", "DBUS_SYSTEM_BUS_ADDRESS=" + bus});
    for (const char* arg : {"avahi-browse", "-rpt"}) argv.emplace_back(arg);
    argv.push_back(type);
    auto result = runProcess(argv, std::chrono::seconds(10));
    std::map<std::string, BrowsedService> found;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) {
        // =;interface;protocol;name;type;domain;host;address;port;txt
        if (line.empty() || line[0] != '=') continue;
        std::vector<std::string> fields;
        std::size_t start = 0;
        for (int i = 0; i < 9; ++i) {
            std::size_t semi = line.find(';', start);
            if (semi == std::string::npos) break;
            fields.push_back(line.substr(start, semi - start));
            start = semi + 1;
        }
        if (fields.size() != 9) continue;
        fields.push_back(line.substr(start));
        BrowsedService entry{unescapeBrowsedName(fields[3]), static_cast<std::uint16_t>(std::stoi(fields[8])),
                             browsedTxtEntries(fields[9])};
        found[entry.name] = entry;
    }
    return found;
}

// Browses until `done` holds for what is seen, for at most `timeout`.
template <typename Predicate>
std::map<std::string, BrowsedService> browseServicesUntil(
    const std::string& type, Predicate done, const std::string& bus = {},
    std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto seen = browseServices(type, bus);
        if (done(seen) || std::chrono::steady_clock::now() > deadline) return seen;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace quorvel::test
