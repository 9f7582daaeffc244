#pragma once

// Pairing: pair (by link or code), forget, list and discover. Errors are thrown as
// ClientError or UsageError with one line for the user.

#include "tools/quorvel/client_context.h"
#include "tools/quorvel/command_line.h"

namespace quorvel {

int runPair(const ParsedCommand& command, ClientContext& context);
int runForget(const ParsedCommand& command, ClientContext& context);
int runList(const ParsedCommand& command, ClientContext& context);
int runDiscover(const ParsedCommand& command, ClientContext& context);

}  // namespace quorvel
