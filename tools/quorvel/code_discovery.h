#pragma once

// Pairing by the typed code alone: the companion to pair with is the one whose DNS-SD
// TXT fingerprint ("id") is the code's fingerprint, among the companions the network
// shows. Anything but exactly one such companion is an error that names what was found.

#include <cstdint>
#include <string>
#include <vector>

#include "tools/quorvel/discovery.h"

namespace quorvel {

struct CodeMatch {
    std::string name;                // the computer's name (TXT "n", else the instance name)
    std::vector<std::string> hosts;  // its addresses, then its host name
    std::uint16_t port = 0;
};

// Throws ClientError when no companion, or more than one, has `fingerprint`.
CodeMatch companionForFingerprint(const std::vector<DiscoveredCompanion>& found,
                                  const std::string& fingerprint);

}  // namespace quorvel
