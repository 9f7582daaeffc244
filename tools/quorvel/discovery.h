#pragma once

// Browsing the local network for companions: DNS-SD "_quorvel._tcp" through the Avahi
// daemon, every instance resolved to its host, addresses, port and TXT fingerprint.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel {

struct DiscoveredCompanion {
    std::string name;  // the instance name (the computer's name)
    std::string host;  // its host name, e.g. "studio.local"
    std::vector<std::string> addresses;
    std::uint16_t port = 0;
    std::string fingerprint;  // TXT "id"
    std::string txtName;      // TXT "n"
    bool operator==(const DiscoveredCompanion&) const = default;
};

class DiscoveryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Browses for `duration` and returns what was resolved, one entry per instance name
// (addresses of all its interfaces merged). Throws DiscoveryError when the Avahi daemon
// cannot be used.
std::vector<DiscoveredCompanion> discoverCompanions(std::chrono::milliseconds duration);

}  // namespace quorvel
