/*
 * Turns a link or code into a stored pairing, and lists, finds and drops pairings. Two stores work
 * together: the keyring holds the secret, and ctx.book holds the name, hosts, port and last
 * address, with the fingerprint computed from the secret as the key to both. runPair saves a new
 * secret only after a connection made with it has succeeded. Discovery results carry the same kind
 * of fingerprint, which is how a typed code finds its companion and how runDiscover marks the
 * computers already paired.
 */
#include "tools/quorvel/pairing_commands.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "kit/pairing/pairing_code.h"
#include "kit/pairing/pairing_invite.h"
#include "kit/wire/quorvel_protocol.h"
#include "kit/wire/wipe.h"
#include "tools/quorvel/client_session.h"
#include "tools/quorvel/code_discovery.h"
#include "tools/quorvel/command_support.h"
#include "tools/quorvel/target_resolver.h"

namespace quorvel {

using nlohmann::json;
using std::chrono::milliseconds;

// Gets a secret, hosts and a port from one of two branches, proves them by connecting, then saves
// them. The link branch takes everything from the invite; the code branch takes the address from
// --host or from discovery, and it alone reads --name.
int runPair(const ParsedCommand& c, ClientContext& ctx) {
    const milliseconds timeout = secondsOption(c, "timeout", 10);
    std::string name;
    Data secret;
    std::vector<std::string> hosts;
    // Stays in force for a code with --host HOST; an invite, HOST:PORT or a discovery match
    // replaces it.
    std::uint16_t port = QuorvelProtocol::defaultPort;
    // The link or the code: read from standard input or at a prompt without echo
    // (nothing on the command line, "-"), or, as before, from the command line, where
    // other users of the computer can read it.
    const bool fromCommandLine = (!c.arguments.empty() && c.arguments[0] != "-") || c.has("code");
    // An argument of "-" counts here too, so "pair - --code X" is refused.
    if (!c.arguments.empty() && c.has("code")) throw UsageError("pair takes a LINK or --code, not both");
    std::string given;
    if (!c.arguments.empty() && c.arguments[0] != "-") {
        given = c.arguments[0];
    } else if (auto code = c.value("code")) {
        given = *code;
    } else {
        // A context without a reader is treated like end of input or a blank line: there is
        // nothing to pair with.
        std::optional<std::string> read = ctx.readPairingText ? ctx.readPairingText() : std::nullopt;
        if (!read || read->find_first_not_of(" \t\r\n") == std::string::npos) {
            if (read) wipe(*read);
            throw ClientError("no link or code was given (paste the companion's link, or type its code)");
        }
        given = std::move(*read);
        wipe(*read);
    }
    const auto trimmedFrom = given.find_first_not_of(" \t\r\n");
    const auto trimmedTo = given.find_last_not_of(" \t\r\n");
    // A blank --code gives an empty text here, because npos must not reach substr. For " ab\n" the
    // bounds are 1 and 2, so two characters are kept.
    std::string text = trimmedFrom == std::string::npos
                           ? std::string()
                           : given.substr(trimmedFrom, trimmedTo - trimmedFrom + 1);
    // text has its own copy by now, so the untrimmed one is cleared; text is wiped in its turn
    // once it has been parsed.
    wipe(given);
    const bool isLink = !c.has("code") && text.rfind("quorvel:", 0) == 0;
    // An argument without the prefix still goes this way, so a mistyped link gets the message
    // about links. Text from the prompt is a link only if it starts with "quorvel:", and --code is
    // taken as a code whatever it starts with.
    if (isLink || (fromCommandLine && !c.has("code"))) {
        if (c.has("host"))
            throw UsageError("a link names the companion's addresses; --host goes with a typed code");
        const auto invite = PairingInvite::fromUrl(text);
        wipe(text);
        if (!invite)
            throw ClientError(
                "that is not a Quorvel invite link (it looks like quorvel://pair?n=...&c=...); "
                "copy it from the companion again");
        if (invite->hosts.empty())
            throw ClientError("the invite names no address; pair with its code and --host HOST");
        name = invite->name;
        secret = invite->secret;
        hosts = invite->hosts;
        port = invite->port;
    } else {
        const auto parsed = PairingCode::parse(text);
        wipe(text);
        if (!parsed)
            throw ClientError(
                "the code is wrong or incomplete: it has 26 letters and digits in groups of four, "
                "like 008J-4CT4-ANK7-F24S-NAXW-SQFE-ZW");
        secret = *parsed;
        // Declared outside the --host branch because the host is also the last choice for a name
        // below.
        std::optional<HostPort> hp;
        if (const auto host = c.value("host")) {
            hp = parseHostPort(*host);
            if (!hp) throw UsageError("--host must be HOST or HOST:PORT, not \"" + *host + "\"");
            hosts = {hp->host};
            if (hp->port) port = *hp->port;
        } else {
            // No address: the companion on the network whose TXT fingerprint is the code's.
            if (!ctx.discover) throw ClientError("cannot browse the network here; give --host HOST");
            std::vector<DiscoveredCompanion> found;
            try {
                found = ctx.discover(milliseconds(3000));
            } catch (const DiscoveryError& e) {
                throw ClientError(std::string(e.what()) + "; give --host HOST");
            }
            const CodeMatch match = companionForFingerprint(found, PairingCode::fingerprint(secret));
            hosts = match.hosts;
            port = match.port;
            name = match.name;
        }
        if (const auto given = c.value("name")) name = *given;
        // With --host and no --name there is still no name, so a shorter browse looks for one. The
        // name is only a label here: a failed browse is ignored and pairing goes on.
        if (name.empty() && ctx.discover) {
            try {
                const std::string fp = PairingCode::fingerprint(secret);
                for (const auto& d : ctx.discover(milliseconds(1500))) {
                    if (d.fingerprint == fp) name = d.txtName.empty() ? d.name : d.txtName;
                }
            } catch (const DiscoveryError&) {
            }
        }
        // Nothing on the network gave a name, so the computer is listed under the host that was
        // typed.
        if (name.empty() && hp) name = hp->host;
    }
    const std::string fingerprint = PairingCode::fingerprint(secret);
    const auto endpoints = resolveEndpoints(hosts, port);
    if (endpoints.empty()) throw ClientError("none of the invite's addresses resolves");
    std::unique_ptr<ClientSession> session;
    try {
        // This is the test of the secret: a wrong code or an unreachable companion throws here,
        // before the keyring or the book is touched.
        session = ClientSession::connect(endpoints, secret, timeout, name);
    } catch (const ConnectError& e) {
        if (e.kind() == ConnectError::Kind::pairingReset)
            // What answered may not be the computer the invite names (another companion
            // at its address): name the address.
            throw ClientError("the code does not match the companion at " + e.address() +
                              (name.empty() ? std::string() : " (the invite names " + name + ")") +
                              "; check the code, or it may have been reset: copy it again");
        // Other kinds of connection failure keep their own message and go on to the caller
        // unchanged.
        throw;
    }
    // Taken before the close, while the session still has its endpoint; it is saved as
    // lastAddress.
    const std::string address = session->endpoint().address().to_string();
    session->close();

    // A computer paired again after a reset keeps one entry: the old one goes.
    for (const auto& old : ctx.book.load()) {
        if (old.name == name && old.fingerprint != fingerprint) {
            ctx.keyring->remove(old.fingerprint);
            ctx.book.remove(old.fingerprint);
        }
    }
    StoredComputer computer;
    // Pairing again with the same secret starts from the stored entry, so fields not set below
    // keep their values.
    if (auto existing = ctx.book.find(fingerprint)) computer = *existing;
    computer.fingerprint = fingerprint;
    computer.name = name;
    computer.hosts = hosts;
    computer.port = port;
    computer.lastAddress = address;
    try {
        // The secret goes in before the book entry. If the keyring refuses it, the command stops
        // and the book gains no computer whose secret is missing.
        ctx.keyring->store(fingerprint, name, secret);
    } catch (const KeyringError& e) {
        throw ClientError(e.what());
    }
    ctx.book.put(computer);
    if (c.has("json")) {
        *ctx.out
            << json{{"name", name}, {"fingerprint", fingerprint}, {"address", address}, {"port", port}}.dump()
            << "\n";
    } else {
        *ctx.out << "Paired with " << name << " (fingerprint " << fingerprint << ")\n";
    }
    return 0;
}

// Relies on the command line having supplied an argument, as arguments[0] is read unchecked.
int runForget(const ParsedCommand& c, ClientContext& ctx) {
    const auto computer = ctx.book.find(c.arguments[0]);
    if (!computer)
        throw ClientError("no paired computer is called \"" + c.arguments[0] + "\" (see \"quorvel list\")");
    try {
        // The keyring goes first: if it fails, the book entry stays, so the computer is still
        // listed and forget can be run again.
        ctx.keyring->remove(computer->fingerprint);
    } catch (const KeyringError& e) {
        throw ClientError(e.what());
    }
    ctx.book.remove(computer->fingerprint);
    *ctx.out << "Forgot " << computer->name << " (fingerprint " << computer->fingerprint << ")\n";
    return 0;
}

// Works from the book alone and makes no connection, so the addresses are the stored ones. With
// --json an empty book prints an empty array, not the sentence for people.
int runList(const ParsedCommand& c, ClientContext& ctx) {
    const auto computers = ctx.book.load();
    if (c.has("json")) {
        json out = json::array();
        for (const auto& computer : computers) {
            // A stored port of 0 means none was saved, and the default is shown instead; the text
            // output does the same.
            json item = {{"name", computer.name},
                         {"fingerprint", computer.fingerprint},
                         {"hosts", computer.hosts},
                         {"port", computer.port ? computer.port : QuorvelProtocol::defaultPort}};
            if (computer.lastAddress) item["lastAddress"] = *computer.lastAddress;
            out.push_back(item);
        }
        *ctx.out << out.dump() << "\n";
        return 0;
    }
    if (computers.empty()) {
        *ctx.out << "No computer is paired. Pair one with \"quorvel pair\" and the companion's link.\n";
        return 0;
    }
    for (const auto& computer : computers) {
        // The joined hosts are the fallback for a computer without a last address: hosts "a" and
        // "b" print as "a,b", and an empty list as "-".
        std::string hosts;
        for (const auto& h : computer.hosts) hosts += (hosts.empty() ? "" : ",") + h;
        *ctx.out << computer.name << "  " << computer.fingerprint << "  "
                 << computer.lastAddress.value_or(hosts.empty() ? "-" : hosts) << ":"
                 << (computer.port ? computer.port : QuorvelProtocol::defaultPort) << "\n";
    }
    return 0;
}

int runDiscover(const ParsedCommand& c, ClientContext& ctx) {
    const milliseconds duration = secondsOption(c, "timeout", 3);
    std::vector<DiscoveredCompanion> found;
    try {
        found = ctx.discover(duration);
    } catch (const DiscoveryError& e) {
        throw ClientError(e.what());
    }
    const auto stored = ctx.book.load();
    // Compared by fingerprint, not by name, so a renamed companion still shows as paired.
    const auto paired = [&](const DiscoveredCompanion& d) {
        return std::any_of(stored.begin(), stored.end(),
                           [&](const StoredComputer& s) { return s.fingerprint == d.fingerprint; });
    };
    if (c.has("json")) {
        json out = json::array();
        for (const auto& d : found) {
            out.push_back({{"name", d.name},
                           {"host", d.host},
                           {"addresses", d.addresses},
                           {"port", d.port},
                           {"fingerprint", d.fingerprint},
                           {"paired", paired(d)}});
        }
        *ctx.out << out.dump() << "\n";
        return 0;
    }
    // No return is needed: the loop below has nothing to print for an empty list.
    if (found.empty()) *ctx.out << "No companion found.\n";
    for (const auto& d : found) {
        std::string addresses;
        for (const auto& a : d.addresses) addresses += (addresses.empty() ? "" : ",") + a;
        *ctx.out << (paired(d) ? "paired  " : "        ") << d.name << "  " << d.host << "  " << addresses
                 << ":" << d.port << "  " << d.fingerprint << "\n";
    }
    return 0;
}
}  // namespace quorvel
