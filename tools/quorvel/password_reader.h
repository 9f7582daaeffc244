#pragma once

// Reads the unlock password: from the terminal with echo off, or one line of
// standard input when that is not a terminal. The caller wipes the buffer after use
// (the kit's wipe); nothing is logged.

#include <optional>
#include <string>

namespace quorvel {

// Nothing at end of input or when the terminal cannot be read.
std::optional<std::string> readPassword(const std::string& prompt);

}  // namespace quorvel
