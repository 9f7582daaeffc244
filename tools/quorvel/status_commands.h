#pragma once

// The companion's status and displays: status, displays, select-display.

#include "tools/quorvel/client_context.h"
#include "tools/quorvel/command_line.h"

namespace quorvel {

int runStatus(const ParsedCommand& command, ClientContext& context);
int runDisplays(const ParsedCommand& command, ClientContext& context);
int runSelectDisplay(const ParsedCommand& command, ClientContext& context);

}  // namespace quorvel
