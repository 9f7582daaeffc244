#pragma once

// System commands: command (without hello), unlock and wake (no connection).

#include "tools/quorvel/client_context.h"
#include "tools/quorvel/command_line.h"

namespace quorvel {

int runCommand(const ParsedCommand& command, ClientContext& context);
int runUnlock(const ParsedCommand& command, ClientContext& context);
int runWake(const ParsedCommand& command, ClientContext& context);

}  // namespace quorvel
