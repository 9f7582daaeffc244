#pragma once

// Reads the unlock password: from the terminal with echo off, or one line of
// standard input when that is not a terminal. The buffers are wiped after use by the
// caller with wipePassword; nothing is logged.

#include <optional>
#include <string>

namespace quorvel {

// Nothing at end of input or when the terminal cannot be read.
std::optional<std::string> readPassword(const std::string& prompt);

// Overwrites the whole buffer and empties the string.
void wipePassword(std::string& password);

}  // namespace quorvel
