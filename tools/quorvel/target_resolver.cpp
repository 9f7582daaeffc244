/*
 * Turns the text after --to, or its absence, into a stored computer, its secret and an ordered
 * list of endpoints to try. Stored names are tried first, then the text as a host; without it the
 * choice falls to the only computer paired or to a browse of the network. Every endpoint list is
 * built through appendUnique, so earlier entries are the preferred ones and none comes twice. Book
 * and keyring errors become ClientError, while a failed browse merely counts as finding nothing.
 */
#include "tools/quorvel/target_resolver.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <charconv>

#include "kit/wire/quorvel_protocol.h"
#include "tools/quorvel/client_session.h"

namespace quorvel {
namespace {

// A keyring that fails and one that simply has no entry give different messages, since only the
// second is cured by pairing again. The lookup goes by fingerprint, not by name.
Data secretOf(const StoredComputer& computer, ClientContext& context) {
    std::optional<Data> secret;
    try {
        secret = context.keyring->lookup(computer.fingerprint);
    } catch (const KeyringError& e) {
        throw ClientError(e.what());
    }
    if (!secret)
        throw ClientError("the keyring holds no secret for " + computer.name +
                          "; pair again with \"quorvel pair\"");
    return *secret;
}

// Keeps the order of first appearance: adding B, C to A, B gives A, B, C. Repeats within the added
// list are dropped as well.
void appendUnique(std::vector<asio::ip::tcp::endpoint>& to,
                  const std::vector<asio::ip::tcp::endpoint>& more) {
    for (const auto& e : more) {
        if (std::find(to.begin(), to.end(), e) == to.end()) to.push_back(e);
    }
}

// A stored port of 0 means none was recorded.
std::uint16_t portOf(const StoredComputer& c) {
    return c.port ? c.port : QuorvelProtocol::defaultPort;
}

// The last address goes first so that it is tried before the other hosts. The list may be empty,
// and building it can block on name lookups.
std::vector<asio::ip::tcp::endpoint> knownEndpoints(const StoredComputer& c) {
    std::vector<asio::ip::tcp::endpoint> out;
    if (c.lastAddress) appendUnique(out, resolveEndpoints({*c.lastAddress}, portOf(c)));
    appendUnique(out, resolveEndpoints(c.hosts, portOf(c)));
    return out;
}

std::vector<DiscoveredCompanion> browseQuietly(ClientContext& context) {
    if (!context.discover) return {};
    try {
        return context.discover(quickBrowse);
    } catch (const DiscoveryError&) {
        return {};  // no Avahi: the stored addresses are all there is
    }
}

std::vector<asio::ip::tcp::endpoint> endpointsOf(const DiscoveredCompanion& d) {
    return resolveEndpoints(d.addresses, d.port ? d.port : QuorvelProtocol::defaultPort);
}

}  // namespace

// Tells three forms apart: brackets, exactly one colon, and anything else, which is taken whole as
// the host.
std::optional<HostPort> parseHostPort(const std::string& text) {
    HostPort out;
    std::string portText;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos) return std::nullopt;
        // For "[::1]" the bracket closes at index 4, so the three characters from index 1 are the
        // host. What follows must be nothing or a colon with a port.
        out.host = text.substr(1, close - 1);
        const std::string rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            portText = rest.substr(1);
            if (portText.empty()) return std::nullopt;
        }
    } else if (std::count(text.begin(), text.end(), ':') == 1) {
        // One colon can only separate host and port; "::1" has two and is left whole by the branch
        // below.
        const auto colon = text.find(':');
        out.host = text.substr(0, colon);
        portText = text.substr(colon + 1);
        if (portText.empty()) return std::nullopt;
    } else {
        out.host = text;  // a name, IPv4, or a bare IPv6 address
    }
    // Checked after all three forms, so it catches "", ":80" and "[]" alike.
    if (out.host.empty()) return std::nullopt;
    if (!portText.empty()) {
        unsigned value = 0;
        const auto [ptr, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
        // The end pointer refuses "80x", where parsing stops after 80 without an error. The range
        // is checked on the wider type, so 70000 is rejected instead of wrapping.
        if (ec != std::errc() || ptr != portText.data() + portText.size() || value < 1 || value > 65535)
            return std::nullopt;
        out.port = std::uint16_t(value);
    }
    return out;
}

// A port written in an entry wins over `port`. Lookups are synchronous, so a slow name server
// holds up the caller.
std::vector<asio::ip::tcp::endpoint> resolveEndpoints(const std::vector<std::string>& hosts,
                                                      std::uint16_t port) {
    std::vector<asio::ip::tcp::endpoint> out;
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    for (const auto& h : hosts) {
        const auto hp = parseHostPort(h);
        if (!hp) continue;
        const std::uint16_t p = hp->port.value_or(port);
        std::error_code ec;
        // Numeric addresses are recognised first and never reach the resolver.
        const auto address = asio::ip::make_address(hp->host, ec);
        if (!ec) {
            appendUnique(out, {asio::ip::tcp::endpoint(address, p)});
            continue;
        }
        // A name may give several addresses, kept in the resolver's order. A failed lookup skips
        // this host alone.
        const auto results = resolver.resolve(hp->host, std::to_string(p), ec);
        if (ec) continue;
        std::vector<asio::ip::tcp::endpoint> found;
        for (const auto& r : results) found.push_back(r.endpoint());
        appendUnique(out, found);
    }
    return out;
}

StoredComputer resolveStored(const std::optional<std::string>& to, ClientContext& context) {
    std::vector<StoredComputer> all;
    try {
        all = context.book.load();
    } catch (const BookError& e) {
        throw ClientError(e.what());
    }
    if (to) {
        if (auto found = context.book.find(*to)) return *found;
        throw ClientError("no paired computer is called \"" + *to + "\" (see \"quorvel list\")");
    }
    if (all.empty())
        throw ClientError("no computer is paired yet; run \"quorvel pair\" and paste the companion's link");
    if (all.size() > 1) throw ClientError("several computers are paired; choose one with --to NAME");
    return all.front();
}

// A stored computer wins over a host of the same text. The secret is fetched last on each path, so
// the keyring is not asked until a computer is settled on.
ResolvedTarget resolveTarget(const std::optional<std::string>& to, ClientContext& context) {
    std::vector<StoredComputer> all;
    try {
        all = context.book.load();
    } catch (const BookError& e) {
        throw ClientError(e.what());
    }
    ResolvedTarget target;
    if (to) {
        if (auto found = context.book.find(*to)) {
            target.computer = *found;
            // No known address: the connection looks for it on the network, within
            // the command's --timeout.
            target.endpoints = knownEndpoints(*found);
            target.secret = secretOf(target.computer, context);
            return target;
        }
        const auto hp = parseHostPort(*to);
        if (!hp) throw ClientError("\"" + *to + "\" is neither a paired computer nor HOST[:PORT]");
        // The computer known at that host, or the only one paired.
        const StoredComputer* match = nullptr;
        // Compares the host as text, without its port and without resolving it. If several
        // computers fit, the last in the book is taken.
        for (const auto& c : all) {
            if ((c.lastAddress && *c.lastAddress == hp->host) ||
                std::find(c.hosts.begin(), c.hosts.end(), hp->host) != c.hosts.end())
                match = &c;
        }
        // With one computer paired, an unfamiliar host is taken as a new address for it.
        if (!match && all.size() == 1) match = &all.front();
        if (!match) {
            if (all.empty())
                throw ClientError(
                    "no computer is paired yet; run \"quorvel pair\" and paste the companion's link");
            throw ClientError("no paired computer is known at " + hp->host + "; name it with --to NAME");
        }
        target.computer = *match;
        // The port typed by the user comes first, then the stored one, then the default.
        target.endpoints = resolveEndpoints({hp->host}, hp->port.value_or(portOf(*match)));
        if (target.endpoints.empty()) throw ClientError("cannot resolve the host name \"" + hp->host + "\"");
        target.explicitAddress = true;
        target.secret = secretOf(target.computer, context);
        return target;
    }

    if (all.empty())
        throw ClientError("no computer is paired yet; run \"quorvel pair\" and paste the companion's link");
    // A sole computer without a usable address falls through to the browse, which may still find
    // it.
    if (all.size() == 1 && !knownEndpoints(all.front()).empty()) {
        target.computer = all.front();
        // Its known addresses first; the caller browses only when they do not answer.
        target.endpoints = knownEndpoints(all.front());
        target.secret = secretOf(target.computer, context);
        return target;
    }
    // Several paired: the one that is on the network now.
    std::vector<std::pair<StoredComputer, DiscoveredCompanion>> present;
    for (const auto& d : browseQuietly(context)) {
        for (const auto& c : all) {
            // Matched by fingerprint, so a changed name or address does not matter.
            if (c.fingerprint == d.fingerprint) present.push_back({c, d});
        }
    }
    if (present.size() == 1) {
        target.computer = present.front().first;
        // The address just seen on the network goes ahead of the stored ones, which stay as a
        // fallback.
        target.endpoints = endpointsOf(present.front().second);
        appendUnique(target.endpoints, knownEndpoints(target.computer));
        target.secret = secretOf(target.computer, context);
        return target;
    }
    if (present.empty())
        throw ClientError("none of the paired computers was found on the network; choose one with --to NAME");
    std::string names;
    for (const auto& [c, d] : present) names += (names.empty() ? "" : ", ") + c.name;
    throw ClientError("several paired computers are on the network (" + names +
                      "); choose one with --to NAME");
}

std::vector<asio::ip::tcp::endpoint> discoveredEndpoints(const std::string& fingerprint,
                                                         const ClientContext::Discover& discover,
                                                         std::chrono::milliseconds left) {
    std::vector<asio::ip::tcp::endpoint> out;
    if (!discover) return out;
    std::vector<DiscoveredCompanion> found;
    try {
        // With 400 ms left the browse gets 400 ms; with 5 s left it gets 1500 ms.
        found = discover(std::min(quickBrowse, left));
    } catch (const DiscoveryError&) {
        return out;  // no Avahi: the stored addresses are all there is
    }
    for (const auto& d : found) {
        // Several finds with the same fingerprint are merged into one list.
        if (d.fingerprint == fingerprint) appendUnique(out, endpointsOf(d));
    }
    return out;
}

}  // namespace quorvel
