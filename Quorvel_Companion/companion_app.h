#pragma once

// CompanionApp: the composition root. It reads the command line, sets up logging,
// makes sure one companion runs per user, builds the Linux platform and the server,
// creates the one CompanionModel and runs it under the tray panel (Qt) or headless
// (a plain loop printing to the terminal).

#include <optional>
#include <string>
#include <vector>

namespace quorvel {

struct CompanionOptions {
    enum class Mode { automatic, tray, headless, printInvite, resetPairing, version, help };
    Mode mode = Mode::automatic;
    // Headless: print the pairing code and QR code even when the output is no terminal.
    bool showInvite = false;
};

class CompanionApp {
public:
    // The options, or an error message for an unknown or misplaced argument.
    static std::optional<CompanionOptions> parse(const std::vector<std::string>& arguments,
                                                 std::string& error);
    static std::string usage();
    static std::string version();

    // Runs the whole program; the process's exit status.
    static int run(int argc, char** argv);
};

}  // namespace quorvel
