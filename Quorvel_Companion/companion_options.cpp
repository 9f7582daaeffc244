/*
 * Builds the --help text from the option table and the summary and environment strings, so a new
 * table row appears without a change here.
 */
#include "Quorvel_Companion/companion_options.h"

namespace quorvel::CompanionCommandLine {

std::string usage() {
    std::string out = "Usage: quorvel-companion [OPTION]\n";
    out += summary;
    out += "\n\n";
    for (const auto& option : options) {
        std::string left = "  " + std::string(option.name);
        // Help starts at column 20: "  --reset-pairing" has 17 characters and gets three spaces.
        if (left.size() < 20) left.resize(20, ' ');
        out += left + std::string(option.help) + "\n";
    }
    out += "\n";
    out += environment;
    out += "\n";
    return out;
}

}  // namespace quorvel::CompanionCommandLine
