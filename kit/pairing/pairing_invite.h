#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/wire/bytes.h"

namespace quorvel {

// Everything a phone needs to pair in one step, and its link form
// quorvel://pair?n=<name>&c=<code>&p=<port>&h=<host,host,...>
struct PairingInvite {
    static constexpr std::string_view scheme = "quorvel";
    static constexpr std::string_view host = "pair";

    std::string name;
    Data secret;
    std::uint16_t port = 0;
    std::vector<std::string> hosts;

    // The link. Names and values are percent-encoded (RFC 3986: everything but the
    // unreserved characters), except that "," between hosts stays a plain comma.
    std::string url() const;

    // Reads a link back; nothing when it is not an invite (other scheme or host, no
    // query, empty name, a code that does not parse, a name, code or host list
    // holding a NUL byte, "%00"). A missing or bad port reads as
    // the default port, a missing host list as an empty one.
    static std::optional<PairingInvite> fromUrl(std::string_view url);

    bool operator==(const PairingInvite&) const = default;
};

}  // namespace quorvel
