#pragma once

// Shell completions of a program: its commands, each command's options, the words its
// first argument may be, and file names where a command or an option takes a file.

#include <string>

#include "tools/reference/program_reference.h"

namespace quorvel::reference {

std::string bashCompletion(const ProgramReference& program);
std::string zshCompletion(const ProgramReference& program);
std::string fishCompletion(const ProgramReference& program);

}  // namespace quorvel::reference
