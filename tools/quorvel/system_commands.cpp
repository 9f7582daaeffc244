/*
 * Runs the three commands that act on the computer itself, each returning an exit code or throwing
 * for its caller to report. Two of them open a CommandSession, send one message and block until
 * the matching reply comes, so their result is what the companion answered. The third opens no
 * session: it works from the stored computer's wake targets and can only report what was sent, not
 * whether anything woke.
 */
#include "tools/quorvel/system_commands.h"

#include <nlohmann/json.hpp>

#include "kit/wire/wipe.h"
#include "tools/quorvel/command_session.h"
#include "tools/quorvel/command_support.h"
#include "tools/quorvel/commands.h"
#include "tools/quorvel/password_reader.h"
#include "tools/quorvel/target_resolver.h"
#include "tools/quorvel/wake_sender.h"

namespace quorvel {

using nlohmann::json;
using std::chrono::milliseconds;

namespace {

// Looks through the command-line spellings first and falls back to the wire names, so a table
// entry wins where a word is both. An unknown word gives an empty result, which the caller turns
// into a usage error.
std::optional<MacCommand> commandNamed(const std::string& name) {
    static const std::vector<std::pair<std::string, MacCommand>> names = {
        {"lock", MacCommand::lockScreen},
        {"sleep", MacCommand::sleep},
        {"wake-display", MacCommand::wakeDisplay},
        {"play-pause", MacCommand::playPause},
        {"next", MacCommand::nextTrack},
        {"previous", MacCommand::previousTrack},
        {"volume-up", MacCommand::volumeUp},
        {"volume-down", MacCommand::volumeDown},
        {"mute", MacCommand::mute},
    };
    for (const auto& [n, command] : names) {
        if (n == name) return command;
    }
    return macCommandFromRaw(name);  // the wire names work too
}

}  // namespace

// Reads the first argument unchecked, so the parsed command must carry at least one. The name is
// looked up before the session is made, so a mistyped one is refused without connecting.
int runCommand(const ParsedCommand& c, ClientContext& ctx) {
    const auto command = commandNamed(c.arguments[0]);
    if (!command)
        throw UsageError("unknown command \"" + c.arguments[0] + "\" (see \"quorvel command --help\")");
    CommandSession s(c, ctx);
    // A one-off command goes without hello, as the phone sends it; the companion confirms.
    s.session().sendJson(MessageKind::command, *command);
    s.session().waitFor(MessageKind::commandDone, replyTimeout, "confirmation of the command");
    *ctx.out << "Done: " << c.arguments[0] << "\n";
    return 0;
}

// The password is read before the session opens, so the connection does not sit idle while
// somebody types. An empty password counts as none.
int runUnlock(const ParsedCommand& c, ClientContext& ctx) {
    if (!ctx.readPassword) throw ClientError("no way to read a password here");
    auto password = ctx.readPassword();
    if (!password || password->empty()) throw ClientError("no password was given");
    // These outlive the try block because the session ends with it, and the outcome is reported
    // only afterwards.
    std::optional<UnlockResult::Outcome> outcome;
    std::string computer;
    try {
        CommandSession s(c, ctx);
        computer = s.target().computer.name;
        s.hello();
        s.session().sendJson(MessageKind::unlock, UnlockRequest{*password});
        // Wiped as soon as it is sent rather than after the wait, which may last 30 seconds. The
        // handlers below wipe it too, for a throw that comes before this line.
        wipe(*password);
        const auto m = s.session().waitFor(MessageKind::unlockResult, milliseconds(30'000), "unlock result");
        outcome = WireCodec::decode<UnlockResult>(m.data).outcome;
    } catch (const CodecError& e) {
        wipe(*password);
        throw ClientError(std::string("the unlock result does not read: ") + e.what());
    } catch (...) {
        wipe(*password);
        throw;
    }
    // With --json the outcome goes to the output whatever it is. A refusal still adds its text on
    // the error stream and still gives a failing exit code.
    const std::string raw(rawValue(*outcome));
    if (c.has("json")) *ctx.out << json{{"outcome", raw}}.dump() << "\n";
    switch (*outcome) {
        case UnlockResult::Outcome::unlocked:
            if (!c.has("json")) *ctx.out << "Unlocked " << computer << "\n";
            return 0;
        case UnlockResult::Outcome::alreadyUnlocked:
            if (!c.has("json")) *ctx.out << computer << " was not locked; nothing was typed\n";
            return 0;
        case UnlockResult::Outcome::stillLocked:
            *ctx.err << "quorvel: the password was typed but " << computer << " is still locked\n";
            return exitFailure;
        case UnlockResult::Outcome::notAllowed:
            *ctx.err << "quorvel: " << computer
                     << " does not allow unlocking from a phone; allow it in the companion's menu\n";
            return exitFailure;
        case UnlockResult::Outcome::noAccessibility:
            *ctx.err << "quorvel: " << computer << " may not post input, so nothing could be typed\n";
            return exitFailure;
    }
    // Each outcome listed above returns by itself, so a value outside them ends here as a failure.
    return exitFailure;
}

int runWake(const ParsedCommand& c, ClientContext& ctx) {
    const std::optional<std::string> name =
        c.arguments.empty() ? std::nullopt : std::optional(c.arguments[0]);
    const StoredComputer computer = resolveStored(name, ctx);
    if (computer.wakeTargets.empty())
        throw ClientError("no wake target is known for " + computer.name +
                          "; run \"quorvel status\" once while it is awake");
    // Zero stands for no --port given. An explicit 0 is refused below, so the two cannot be
    // confused, and the range is checked before narrowing, since 65537 would otherwise become port
    // 1.
    std::uint16_t port = 0;
    if (auto p = c.value("port")) {
        const auto v = parseInteger(*p, "--port");
        if (v < 1 || v > 65535) throw UsageError("--port must be from 1 to 65535");
        port = std::uint16_t(v);
    }
    const std::string address = c.value("address").value_or("");
    for (const auto& target : computer.wakeTargets) {
        const auto destinations = wakeDestinations(target, address, port);
        sendMagicPackets(target.hardwareAddress, destinations);
        std::string where;
        for (const auto& d : destinations)
            where += (where.empty() ? "" : ", ") + d.address + ":" + std::to_string(d.port);
        *ctx.out << "Sent the magic packet for " << target.hardwareAddress << " to " << where << "\n";
    }
    return 0;
}

}  // namespace quorvel
