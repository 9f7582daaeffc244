/*
 * Turns the words after the program name into a ParsedCommand and writes the help texts, both from
 * the same command table, so an option added there is accepted and documented at once. Parsing
 * finds the command, sorts the remaining words into arguments, flags and values, and then checks
 * the number of arguments. Values stay text until a command asks for them through value() or
 * seconds(), so a malformed number is reported only then. Input that does not fit ends in a
 * UsageError.
 */
#include "tools/quorvel/command_line.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <sstream>

#include "kit/wire/quorvel_protocol.h"

namespace quorvel {

std::optional<std::string> ParsedCommand::value(const std::string& option) const {
    const auto it = values.find(option);
    if (it == values.end()) return std::nullopt;
    return it->second;
}

// An absent option gives nullopt, not 0, so the caller can apply its own default and still tell it
// from an explicit "0".
std::optional<double> ParsedCommand::seconds(const std::string& option) const {
    const auto text = value(option);
    if (!text) return std::nullopt;
    const double v = parseNumber(*text, "--" + option);
    if (v < 0) throw UsageError("--" + option + " must not be negative");
    return v;
}

// from_chars skips no blanks and accepts no leading "+", and it stops at the first character that
// does not fit. Comparing ptr with end therefore rejects "12x", and ec reports values beyond long
// long.
long long parseInteger(const std::string& text, const std::string& what) {
    long long v = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, v);
    if (text.empty() || ec != std::errc() || ptr != end)
        throw UsageError(what + " must be a whole number, not \"" + text + "\"");
    return v;
}

double parseNumber(const std::string& text, const std::string& what) {
    double v = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, v);
    // from_chars also reads "inf" and "nan", which isfinite rejects here; "1e3" is accepted as
    // 1000.
    if (text.empty() || ec != std::errc() || ptr != end || !std::isfinite(v))
        throw UsageError(what + " must be a number, not \"" + text + "\"");
    return v;
}

namespace {
bool looksNegativeNumber(const std::string& word) {
    return word.size() >= 2 && word[0] == '-' &&
           (std::isdigit(static_cast<unsigned char>(word[1])) || word[1] == '.');
}
}  // namespace

ParsedCommand parseCommandLine(const std::vector<std::string>& words) {
    ParsedCommand parsed;
    if (words.empty() || words[0] == "--help" || words[0] == "-h") {
        parsed.name = "help";
        return parsed;
    }
    // Points into the static table, so it stays valid for the whole parse.
    const CommandSpec* command = findCommand(words[0]);
    if (!command) throw UsageError("unknown command \"" + words[0] + "\" (try \"quorvel help\")");
    parsed.name = command->name;
    bool optionsEnded = false;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& word = words[i];
        // A lone "-" is shorter than two characters and so counts as an argument, which "quorvel
        // pair -" relies on. "-40" and "-.5" pass as numbers.
        if (optionsEnded || word.size() < 2 || word[0] != '-' || looksNegativeNumber(word)) {
            parsed.arguments.push_back(word);
            continue;
        }
        // Only the first "--" is dropped; a second one is an ordinary argument.
        if (word == "--") {
            optionsEnded = true;
            continue;
        }
        // Parsing goes on after this, so an unknown option later in the line is still an error.
        if (word == "--help" || word == "-h") {
            parsed.help = true;
            continue;
        }
        if (word.rfind("--", 0) != 0)
            throw UsageError("unknown option \"" + word + "\" for " + command->name);
        std::string name = word.substr(2);
        std::optional<std::string> inlineValue;
        // Splits at the first "=", so "--name=a=b" gives the value "a=b", and "--name=" gives an
        // empty value that still counts as given.
        if (const auto eq = name.find('='); eq != std::string::npos) {
            inlineValue = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        const OptionSpec* option = nullptr;
        for (const auto& o : command->options) {
            if (o.name == name) option = &o;
        }
        if (!option) throw UsageError("unknown option \"--" + name + "\" for " + command->name);
        if (!option->takesValue) {
            if (inlineValue) throw UsageError("--" + name + " takes no value");
            parsed.flags.insert(name);
            continue;
        }
        if (!inlineValue) {
            // The next word is taken whatever it looks like: "--timeout -5" stores "-5", which
            // seconds() later refuses. The increment keeps that word from being read again as an
            // argument.
            if (i + 1 >= words.size()) throw UsageError("--" + name + " needs a value");
            inlineValue = words[++i];
        }
        // When an option is repeated, the last value wins.
        parsed.values[name] = *inlineValue;
    }
    // Must come before the counts, so that "quorvel record --help" works without a FILE.
    if (parsed.help) return parsed;
    const int n = int(parsed.arguments.size());
    if (n < command->minArguments)
        throw UsageError(command->name + ": missing " +
                         (command->usage.empty() ? "argument" : command->usage) + " (see \"quorvel " +
                         command->name + " --help\")");
    if (command->maxArguments >= 0 && n > command->maxArguments)
        throw UsageError(command->name + ": too many arguments (see \"quorvel " + command->name +
                         " --help\")");
    return parsed;
}

std::string overallHelp() {
    std::ostringstream out;
    out << "quorvel: use a computer that runs the Quorvel companion, from this one.\n\n"
           "usage: quorvel <command> [options]\n\n"
           "Start by pairing: run \"quorvel pair\" and paste the link the companion shows at the\n"
           "prompt (or pipe it in: quorvel pair - < link.txt); it is not shown and never needs\n"
           "to be on the command line.\n\ncommands:\n";
    for (const auto& command : commandSpecs()) {
        std::string left = "  " + command.name;
        if (left.size() < 18) left.resize(18, ' ');
        out << left << " " << command.summary << "\n";
    }
    out << "\nCommands that talk to a companion take --to NAME|FINGERPRINT|HOST[:PORT]; without\n"
           "it they use the one paired computer found on the network, or the only one paired.\n"
           "\"quorvel <command> --help\" tells more. The companion listens on TCP port "
        << QuorvelProtocol::defaultPort << ".\n";
    return out.str();
}

std::string commandHelp(const CommandSpec& command) {
    std::ostringstream out;
    out << "usage: quorvel " << command.name << (command.usage.empty() ? "" : " " + command.usage)
        << " [options]\n\n"
        << command.summary << ".\n";
    if (!command.details.empty()) out << "\n" << command.details << "\n";
    if (!command.options.empty()) {
        out << "\noptions:\n";
        for (const auto& o : command.options) {
            std::string left = "  --" + o.name + (o.takesValue ? " VALUE" : "");
            // Pads but never cuts: "  --keyframe-timeout VALUE" has 26 characters and is followed
            // by just one space, while shorter options line up their help in the same column as
            // the --help line below.
            if (left.size() < 24) left.resize(24, ' ');
            out << left << " " << o.help << "\n";
        }
    }
    // The parser handles --help itself and no command lists it, so its line is added by hand.
    out << "  --help                 show this text\n";
    return out.str();
}

}  // namespace quorvel
