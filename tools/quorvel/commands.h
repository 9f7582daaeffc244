#pragma once

// The commands of `quorvel`, one function each, run on a ClientContext. main() is
// only argv, the real context and the exit code.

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

// The `view` command (viewer.cpp); throws ClientError.
int runView(const ParsedCommand& command, ClientContext& context);

}  // namespace quorvel
