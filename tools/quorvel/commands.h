#pragma once

// Running one command line of `quorvel`: parse it, find the command in the table
// (command_table.cpp) and run it on a ClientContext. main() is only argv, the real
// context and the exit code. The commands themselves live in files by theme:
// pairing_commands (pair, forget, list, discover), status_commands (status, displays,
// select-display), picture_commands and viewer.cpp (screenshot, record, view),
// input_commands (type, key, click, move, scroll, clipboard, send) and
// system_commands (command, unlock, wake).

#include <string>
#include <vector>

#include "tools/quorvel/client_context.h"
#include "tools/quorvel/command_line.h"

namespace quorvel {

// Exit codes: 0 success, 1 the command failed, 2 the command line is wrong.
inline constexpr int exitFailure = 1;
inline constexpr int exitUsage = 2;

// Parses and runs one command line (argv without the program name). Errors go to
// context.err as one line starting "quorvel: ".
int runCommandLine(const std::vector<std::string>& words, ClientContext& context);

// `quorvel help [COMMAND]`.
int runHelp(const ParsedCommand& command, ClientContext& context);

}  // namespace quorvel
