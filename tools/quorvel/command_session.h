#pragma once

// The connection one command uses: the computer from --to (or the default one), the
// session with --timeout, and the bookkeeping after hello (the address that answered
// and the wake targets are remembered for next time).

#include <memory>

#include "tools/quorvel/client_context.h"
#include "tools/quorvel/client_session.h"
#include "tools/quorvel/command_line.h"
#include "tools/quorvel/target_resolver.h"

namespace quorvel {

class CommandSession {
public:
    // Resolves and connects; throws ClientError (ConnectError) with what to do.
    CommandSession(const ParsedCommand& command, ClientContext& context);

    ClientSession& session() { return *session_; }
    const ResolvedTarget& target() const { return target_; }

    // Hello with the context's device name; returns the status and remembers its
    // wake targets.
    MacStatus hello();

    // Shares display `id`: refused with the list of displays when `status` lists
    // displays and `id` is not among them; waits for the status that confirms it.
    void selectDisplay(std::uint32_t id, const MacStatus& status);

private:
    ClientContext& context_;
    ResolvedTarget target_;
    std::unique_ptr<ClientSession> session_;
};

}  // namespace quorvel
