#pragma once

// Which computer a command talks to and at which addresses: --to NAME, FINGERPRINT
// or HOST[:PORT], or, without it, the one paired computer on the network or the only
// one stored.

#include <asio/ip/tcp.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tools/quorvel/client_context.h"
#include "tools/quorvel/computer_book.h"

namespace quorvel {

struct ResolvedTarget {
    StoredComputer computer;
    Data secret;
    std::vector<asio::ip::tcp::endpoint> endpoints;  // in the order to try
    // --to named HOST[:PORT]: only that address is tried, never where the network or
    // the book says the computer is.
    bool explicitAddress = false;
};

struct HostPort {
    std::string host;
    std::optional<std::uint16_t> port;
    bool operator==(const HostPort&) const = default;
};

// "host", "host:port", "1.2.3.4:5", "[fe80::1]:5", "fe80::1". Nothing when the port
// is not a number from 1 to 65535 or the host is empty.
std::optional<HostPort> parseHostPort(const std::string& text);

// Host names and numeric addresses to endpoints; unresolvable hosts are skipped.
std::vector<asio::ip::tcp::endpoint> resolveEndpoints(const std::vector<std::string>& hosts,
                                                      std::uint16_t port);

// Throws ClientError with what to do when no computer fits.
ResolvedTarget resolveTarget(const std::optional<std::string>& to, ClientContext& context);

// The stored computer `to` names (name or fingerprint), or the only one stored when
// `to` is absent; throws ClientError otherwise. No secret, no network.
StoredComputer resolveStored(const std::optional<std::string>& to, ClientContext& context);

// How long a browse that only looks for a companion takes at most.
inline constexpr std::chrono::milliseconds quickBrowse{1500};

// The addresses at which a browse with `discover`, of quickBrowse or `left` if that is
// shorter, finds the companion with `fingerprint`; nothing without Avahi.
std::vector<asio::ip::tcp::endpoint> discoveredEndpoints(const std::string& fingerprint,
                                                         const ClientContext::Discover& discover,
                                                         std::chrono::milliseconds left);

}  // namespace quorvel
