/*
 * Turns one command line into an exit code: the words are parsed, the command is found by name and
 * its run function does the work. Handlers signal trouble by throwing; the catch clauses here make
 * that one line on err and a code.
 */
#include "tools/quorvel/commands.h"

namespace quorvel {

int runHelp(const ParsedCommand& c, ClientContext& ctx) {
    if (c.arguments.empty()) {
        *ctx.out << overallHelp();
        return 0;
    }
    const CommandSpec* command = findCommand(c.arguments[0]);
    if (!command) throw UsageError("unknown command \"" + c.arguments[0] + "\" (try \"quorvel help\")");
    *ctx.out << commandHelp(*command);
    return 0;
}

int runCommandLine(const std::vector<std::string>& words, ClientContext& context) {
    try {
        const ParsedCommand c = parseCommandLine(words);
        const CommandSpec* command = findCommand(c.name);
        // An entry without a run function is unknown here, though runHelp still prints its text.
        if (!command || !command->run) throw UsageError("unknown command \"" + c.name + "\"");
        if (c.help) {
            *context.out << commandHelp(*command);
            return 0;
        }
        return command->run(c, context);
    } catch (const UsageError& e) {
        *context.err << "quorvel: " << e.what() << "\n";
        return exitUsage;
    } catch (const std::exception& e) {
        *context.err << "quorvel: " << e.what() << "\n";
        return exitFailure;
    }
}

}  // namespace quorvel
