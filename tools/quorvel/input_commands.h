#pragma once

// Input, the clipboard and files: type, key, click, move, scroll, clipboard, send.
// Each returns once the companion has acted on what it sent.

#include "tools/quorvel/client_context.h"
#include "tools/quorvel/command_line.h"

namespace quorvel {

int runType(const ParsedCommand& command, ClientContext& context);
int runKey(const ParsedCommand& command, ClientContext& context);
int runClick(const ParsedCommand& command, ClientContext& context);
int runMove(const ParsedCommand& command, ClientContext& context);
int runScroll(const ParsedCommand& command, ClientContext& context);
int runClipboard(const ParsedCommand& command, ClientContext& context);
int runSend(const ParsedCommand& command, ClientContext& context);

}  // namespace quorvel
