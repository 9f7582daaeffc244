#pragma once

// The computers this client is paired with, without their secrets (those live in the
// keyring): name, fingerprint, addresses and port, the address that last answered,
// and the wake targets of the last status. One JSON file, written atomically with
// mode 0600: $XDG_CONFIG_HOME/quorvel/computers.json.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kit/wire/payloads.h"

namespace quorvel {

struct StoredComputer {
    std::string fingerprint;
    std::string name;
    std::vector<std::string> hosts;
    std::uint16_t port = 0;
    std::optional<std::string> lastAddress;  // the host that answered last time
    std::vector<WakeTarget> wakeTargets;
    bool operator==(const StoredComputer&) const = default;
};

class BookError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The client's folder of settings: $XDG_CONFIG_HOME/quorvel (~/.config/quorvel).
std::string clientConfigFolder();

class ComputerBook {
public:
    // The default file: $XDG_CONFIG_HOME/quorvel/computers.json (~/.config/...).
    static std::string defaultPath();

    explicit ComputerBook(std::string path);

    const std::string& path() const { return path_; }

    // Every stored computer, in the order they were paired. A missing file is an
    // empty book; an unreadable one throws BookError.
    std::vector<StoredComputer> load() const;

    // Adds or replaces (by fingerprint). Throws BookError.
    void put(const StoredComputer& computer) const;
    // Removes by fingerprint; false when it was not there.
    bool remove(const std::string& fingerprint) const;

    // By fingerprint, or by name (exact, then ignoring case).
    std::optional<StoredComputer> find(const std::string& nameOrFingerprint) const;

private:
    void save(const std::vector<StoredComputer>& computers) const;
    std::string path_;
};

}  // namespace quorvel
