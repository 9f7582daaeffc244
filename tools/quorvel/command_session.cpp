/*
 * Opens the connection for one command and keeps the remembered computer up to date. The
 * constructor resolves the target, connects and stores the address that answered; hello() and
 * selectDisplay() then talk over that same session. The constructor and hello() both change
 * target_.computer before writing it to the context's book, so a later write includes the earlier
 * change.
 */
#include "tools/quorvel/command_session.h"

#include <cmath>

namespace quorvel {

namespace {
// Bounds hello() and, as one total, the whole wait in selectDisplay().
constexpr std::chrono::milliseconds replyTimeout{10'000};
}

CommandSession::CommandSession(const ParsedCommand& command, ClientContext& context)
    : context_(context), target_(resolveTarget(command.value("to"), context)) {
    const double seconds = command.seconds("timeout").value_or(10);
    // Rounding after the multiplication keeps fractions: 0.25 seconds becomes 250 ms.
    const std::chrono::milliseconds timeout(std::llround(seconds * 1000));
    // The computer may have moved: when its known addresses do not answer, where the
    // network says it is now joins the attempts, within the same --timeout. Not when
    // --to gave the address to use.
    ClientSession::Browse browse;
    if (!target_.explicitAddress && context_.discover) {
        // Captures copies, so the callback does not depend on this object.
        browse = [discover = context_.discover,
                  fingerprint = target_.computer.fingerprint](std::chrono::milliseconds left) {
            return discoveredEndpoints(fingerprint, discover, left);
        };
    }
    session_ =
        ClientSession::connect(target_.endpoints, target_.secret, timeout, target_.computer.name, browse);
    const std::string address = session_->endpoint().address().to_string();
    // The book is written only when the address changed.
    if (target_.computer.lastAddress != address) {
        target_.computer.lastAddress = address;
        try {
            context_.book.put(target_.computer);
        } catch (const BookError&) {
            // Remembering the address is a convenience; the command goes on.
        }
    }
}

MacStatus CommandSession::hello() {
    const std::string name = context_.deviceName.empty() ? localDeviceName() : context_.deviceName;
    MacStatus status = session_->hello(name, replyTimeout);
    const auto targets = status.wakeTargets.value_or(std::vector<WakeTarget>{});
    // A status without wake targets leaves the remembered ones in place.
    if (!targets.empty() && targets != target_.computer.wakeTargets) {
        target_.computer.wakeTargets = targets;
        try {
            context_.book.put(target_.computer);
        } catch (const BookError&) {
        }
    }
    return status;
}

void CommandSession::selectDisplay(std::uint32_t id, const MacStatus& status) {
    // Without a display list in the status, the id is sent unchecked.
    if (status.displays) {
        bool known = false;
        std::string list;
        for (const auto& d : *status.displays) {
            known = known || d.id == id;
            list += (list.empty() ? "" : ", ") + std::to_string(d.id) + " (" + d.name + ")";
        }
        if (!known)
            throw ClientError("there is no display " + std::to_string(id) + " on " + target_.computer.name +
                              (list.empty() ? std::string("; it lists none") : "; its displays are " + list));
    }
    // Nothing is sent when the display is already shared.
    if (status.selectedDisplayID && *status.selectedDisplayID == id) return;
    session_->sendJson(MessageKind::selectDisplay, DisplaySelection{id});
    // Fixed before the loop, so statuses for another display do not extend the wait: if one
    // arrives after 4 seconds, 6 remain for the next.
    const auto deadline = ClientSession::Clock::now() + replyTimeout;
    while (true) {
        const auto m = session_->waitFor(
            MessageKind::macStatus,
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ClientSession::Clock::now()),
            "status for the new display");
        try {
            // A status that cannot be decoded is skipped like one for another display.
            const auto s = WireCodec::decode<MacStatus>(m.data);
            if (s.selectedDisplayID && *s.selectedDisplayID == id) return;
        } catch (const CodecError&) {
        }
    }
}

}  // namespace quorvel
