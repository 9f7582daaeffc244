#pragma once

// The command line of quorvel-companion as one table: --help is printed from it, and so
// are the man page and the shell completions (tools/reference), so they say the same.

#include <array>
#include <string>
#include <string_view>

namespace quorvel {

struct CompanionOption {
    std::string_view name;  // with the leading "--"
    std::string_view help;
};

namespace CompanionCommandLine {

// The program in two sentences, as --help opens.
inline constexpr std::string_view summary =
    "Lets the Quorvel phone app use this computer: screen, sound, pointer, keyboard,\n"
    "clipboard and files. Runs in the system tray, or in the terminal without one.";

// In the order --help lists them.
inline constexpr std::array<CompanionOption, 6> options{{
    {"--headless", "run in the terminal even on a desktop"},
    {"--show-invite", "headless: print the pairing code also when the output is no terminal"},
    {"--print-invite", "print the pairing link and exit"},
    {"--reset-pairing", "make a new pairing secret (every phone must pair again) and exit"},
    {"--version", "print the version and exit"},
    {"--help", "print this help and exit"},
}};

// The environment variables the program reads, one "NAME=VALUE does ..." line each.
inline constexpr std::string_view environment = "QUORVEL_DEBUG=1 adds debug messages to the log.";

// The text of --help.
std::string usage();

}  // namespace CompanionCommandLine
}  // namespace quorvel
