#pragma once

// The picture: screenshot and record (picture_commands.cpp) and view (viewer.cpp).

#include "tools/quorvel/client_context.h"
#include "tools/quorvel/command_line.h"

namespace quorvel {

int runScreenshot(const ParsedCommand& command, ClientContext& context);
int runRecord(const ParsedCommand& command, ClientContext& context);
int runView(const ParsedCommand& command, ClientContext& context);

}  // namespace quorvel
