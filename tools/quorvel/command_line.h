#pragma once

// The command line of `quorvel`: the table of commands (command_table.cpp) with their
// options, help texts and runners, and the parser that turns argv into a
// ParsedCommand or a one-line UsageError.

#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel {

struct ClientContext;
struct ParsedCommand;

// A command line that cannot be run; what() is one line for the user.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct OptionSpec {
    std::string name;  // without the leading "--"
    bool takesValue = false;
    std::string help;
};

// Runs a parsed command; returns the exit code, throws UsageError or another
// std::exception whose what() is one line for the user.
using CommandRunner = int (*)(const ParsedCommand&, ClientContext&);

// One command: what the help, the parser and generated documentation read, and the
// function that runs it.
struct CommandSpec {
    std::string name{};
    std::string usage{};    // after "quorvel <name> "
    std::string summary{};  // one line for the command list
    std::string details{};  // the rest of `quorvel <name> --help`
    std::vector<OptionSpec> options{};
    int minArguments = 0;
    int maxArguments = 0;  // -1: any number
    bool connects = true;  // takes --to and --timeout
    CommandRunner run = nullptr;
};

struct ParsedCommand {
    std::string name;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> values;
    std::set<std::string> flags;
    bool help = false;

    bool has(const std::string& option) const { return flags.count(option) || values.count(option); }
    std::optional<std::string> value(const std::string& option) const;
    // The option's value as a number of seconds (>= 0, fractions allowed); throws
    // UsageError when it is not one.
    std::optional<double> seconds(const std::string& option) const;
};

// Every command, in the order of the help text (command_table.cpp).
const std::vector<CommandSpec>& commandSpecs();
const CommandSpec* findCommand(const std::string& name);

// argv without the program name. "--opt value" and "--opt=value" both work, "--"
// ends the options, and words that look like negative numbers ("-40") are
// arguments. `help`, `--help` and no words at all give the command "help".
ParsedCommand parseCommandLine(const std::vector<std::string>& words);

// The text of `quorvel --help` and of `quorvel <command> --help`.
std::string overallHelp();
std::string commandHelp(const CommandSpec& command);

// Reads a whole decimal number, or throws UsageError naming `what`.
long long parseInteger(const std::string& text, const std::string& what);
double parseNumber(const std::string& text, const std::string& what);

}  // namespace quorvel
