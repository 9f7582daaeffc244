#include "tools/reference/client_reference.h"

#include <cctype>
#include <sstream>
#include <string_view>

#include "tools/quorvel/command_line.h"
#include "tools/quorvel/commands.h"

namespace quorvel::reference {
namespace {

std::vector<std::string> paragraphs(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find("\n\n", start);
        if (end == std::string::npos) end = text.size();
        std::string p = text.substr(start, end - start);
        while (!p.empty() && p.back() == '\n') p.pop_back();
        if (!p.empty()) out.push_back(p);
        start = end + 2;
    }
    return out;
}

std::vector<std::string> tokens(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string t; in >> t;) out.push_back(t);
    return out;
}

bool isWord(const std::string& token) {
    if (token.empty() || !std::islower(static_cast<unsigned char>(token.front()))) return false;
    for (char c : token) {
        if (!(std::islower(static_cast<unsigned char>(c)) || c == '-')) return false;
    }
    return true;
}

std::string strip(std::string token, const std::string& characters) {
    while (!token.empty() && characters.find(token.front()) != std::string::npos) token.erase(0, 1);
    while (!token.empty() && characters.find(token.back()) != std::string::npos) token.pop_back();
    return token;
}

// What the usage line says of the arguments: the literal words each alternative starts
// with ("get [--png FILE] | set TEXT" -> get, set; "lock|sleep" -> lock, sleep), and
// whether an argument (not an option's value) is a file.
void readUsage(const std::string& usage, Command& command) {
    std::string spaced;
    for (char c : usage) spaced += (c == '|') ? std::string(" | ") : std::string(1, c);
    bool alternativeStart = true;
    std::string previous;
    for (const std::string& raw : tokens(spaced)) {
        if (raw == "|") {
            alternativeStart = true;
            previous.clear();
            continue;
        }
        const std::string token = strip(raw, "[]");
        if (alternativeStart && isWord(token)) command.words.push_back(token);
        alternativeStart = false;
        if (token.find("FILE") != std::string::npos && previous.rfind("--", 0) != 0)
            command.fileArguments = true;
        if (token == "COMMAND") command.commandArgument = true;
        previous = token;
    }
}

bool isPlaceholder(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (!(std::isupper(static_cast<unsigned char>(c)) ||
              std::string_view("|[]:_.").find(c) != std::string_view::npos))
            return false;
    }
    return true;
}

std::string upper(std::string text) {
    for (char& c : text) c = (c == '-') ? '_' : char(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

ProgramReference clientReference() {
    ProgramReference program;
    program.name = "quorvel";
    // --help opens with "quorvel: <summary>." and closes with a paragraph on --to.
    const std::vector<std::string> help = paragraphs(overallHelp());
    std::string summary = help.empty() ? std::string() : help.front();
    if (summary.rfind("quorvel: ", 0) == 0) summary.erase(0, 9);
    if (!summary.empty() && summary.back() == '.') summary.pop_back();
    program.summary = summary;
    program.synopsis = {"COMMAND [OPTIONS] [ARGUMENTS]", "COMMAND --help", "--help"};
    program.description =
        "The command-line client of Quorvel Companion: it speaks the phone's side of\n"
        "the protocol, to " +
        summary + ".";
    if (help.size() > 1) program.description += "\n\n" + help.back();
    for (const CommandSpec& entry : commandSpecs()) {
        Command command;
        command.name = entry.name;
        command.usage = entry.usage;
        command.summary = entry.summary;
        command.details = entry.details;
        for (const OptionSpec& o : entry.options) {
            Option option{o.name, o.takesValue ? upper(o.name) : std::string(), o.help,
                          o.takesValue && endsWith(o.help, "file")};
            // A help text that starts by naming its value ("NAME|HOST[:PORT]: the computer
            // to use") gives the placeholder.
            if (const auto colon = o.help.find(": ");
                o.takesValue && colon != std::string::npos && isPlaceholder(o.help.substr(0, colon))) {
                option.value = o.help.substr(0, colon);
                option.help = o.help.substr(colon + 2);
            }
            command.options.push_back(std::move(option));
        }
        readUsage(entry.usage, command);
        program.commands.push_back(std::move(command));
    }
    program.sections.push_back({"Exit status", "  0  success\n  " + std::to_string(exitFailure) +
                                                   "  the command failed\n  " + std::to_string(exitUsage) +
                                                   "  the command line is wrong"});
    program.seeAlso = {"quorvel-companion(1)"};
    return program;
}

}  // namespace quorvel::reference
