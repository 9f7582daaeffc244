#include "tools/reference/shell_completion.h"

#include <sstream>

namespace quorvel::reference {
namespace {

// The names are the programs' own (letters, digits, "-"), so they stand unquoted in the
// scripts; the help texts are quoted for each shell.

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

std::vector<std::string> optionWords(const std::vector<Option>& options) {
    std::vector<std::string> out;
    for (const auto& o : options) out.push_back("--" + o.name);
    out.push_back("--help");
    return out;
}

std::vector<std::string> valueOptions(const std::vector<Option>& options, bool files) {
    std::vector<std::string> out;
    for (const auto& o : options) {
        if (!o.value.empty() && o.valueIsFile == files) out.push_back("--" + o.name);
    }
    return out;
}

std::vector<std::string> commandNames(const ProgramReference& program) {
    std::vector<std::string> out;
    for (const auto& c : program.commands) out.push_back(c.name);
    return out;
}

std::string functionName(const std::string& program) {
    std::string out = "_";
    for (char c : program) out += (c == '-' ? '_' : c);
    return out;
}

// 'text' for the POSIX shells and zsh: a single quote becomes '\''.
std::string singleQuoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += (c == '\'' ? std::string("'\\''") : std::string(1, c));
    return out + "'";
}

// 'text' for fish, where a backslash and a single quote are escaped inside quotes.
std::string fishQuoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    return out + "'";
}

// A help text inside the "[...]" of an _arguments option: brackets and backslashes are
// quoted.
std::string zshBracketed(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '[' || c == ']' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// The message part of an _arguments entry (":MESSAGE:ACTION"): colons and backslashes are
// quoted.
std::string zshMessage(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == ':' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// The bash lines that set a command's (or the program's) completion variables.
void bashVariables(std::ostringstream& out, const std::string& indent, const std::vector<Option>& options,
                   const std::vector<std::string>& words, bool files) {
    out << indent << "options=" << singleQuoted(joined(optionWords(options))) << "\n"
        << indent << "valued=" << singleQuoted(joined(valueOptions(options, false))) << "\n"
        << indent << "filed=" << singleQuoted(joined(valueOptions(options, true))) << "\n"
        << indent << "words=" << singleQuoted(joined(words)) << "\n"
        << indent << "files=" << (files ? "1" : "0") << "\n";
}

}  // namespace

std::string bashCompletion(const ProgramReference& program) {
    const std::string fn = functionName(program.name);
    std::ostringstream out;
    out << "# bash completion for " << program.name << "; made from its command table.\n"
        << fn << "() {\n"
        << "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}\n"
        << "    local options valued filed words files first=1\n";
    if (program.commands.empty()) {
        bashVariables(out, "    ", program.options, {}, false);
    } else {
        out << "    if ((COMP_CWORD == 1)); then\n"
            << "        COMPREPLY=($(compgen -W " << singleQuoted(joined(commandNames(program)) + " --help")
            << " -- \"$cur\"))\n"
            << "        return\n"
            << "    fi\n"
            << "    first=2\n"
            << "    case ${COMP_WORDS[1]} in\n";
        for (const auto& command : program.commands) {
            out << "    " << command.name << ")\n";
            bashVariables(out, "        ", command.options,
                          command.commandArgument ? commandNames(program) : command.words,
                          command.fileArguments);
            out << "        ;;\n";
        }
        out << "    *) return ;;\n"
            << "    esac\n";
    }
    out << "    if [[ \" $filed \" == *\" $prev \"* ]]; then\n"
        << "        compopt -o filenames 2>/dev/null\n"
        << "        COMPREPLY=($(compgen -f -- \"$cur\"))\n"
        << "        return\n"
        << "    fi\n"
        << "    [[ \" $valued \" == *\" $prev \"* ]] && return\n"
        << "    if [[ $cur == -* ]]; then\n"
        << "        COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
        << "        return\n"
        << "    fi\n"
        << "    # Which argument this is: the words before it that are neither options nor\n"
        << "    # their values.\n"
        << "    local i argument=0\n"
        << "    for ((i = first; i < COMP_CWORD; i++)); do\n"
        << "        case ${COMP_WORDS[i]} in\n"
        << "        --*=*) ;;\n"
        << "        -*) [[ \" $valued $filed \" == *\" ${COMP_WORDS[i]} \"* ]] && ((i++)) ;;\n"
        << "        *) ((argument++)) ;;\n"
        << "        esac\n"
        << "    done\n"
        << "    if ((argument == 0)) && [[ -n $words ]]; then\n"
        << "        COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
        << "    elif ((files)); then\n"
        << "        compopt -o filenames 2>/dev/null\n"
        << "        COMPREPLY=($(compgen -f -- \"$cur\"))\n"
        << "    fi\n"
        << "}\n"
        << "complete -F " << fn << " " << program.name << "\n";
    return out.str();
}

namespace {

void zshArguments(std::ostringstream& out, const std::string& indent, const std::vector<Option>& options,
                  const std::vector<std::string>& words, bool files) {
    out << indent << "_arguments -s";
    for (const auto& o : options) {
        std::string argument = "--" + o.name;
        if (!o.value.empty()) argument += "=";
        argument += "[" + zshBracketed(o.help) + "]";
        if (!o.value.empty()) argument += ":" + zshMessage(o.value) + ":" + (o.valueIsFile ? "_files" : " ");
        out << " \\\n" << indent << "    " << singleQuoted(argument);
    }
    out << " \\\n" << indent << "    '--help[show the help]'";
    if (!words.empty()) out << " \\\n" << indent << "    " << singleQuoted("1: :(" + joined(words) + ")");
    if (files) out << " \\\n" << indent << "    '*:file:_files'";
    out << "\n";
}

}  // namespace

std::string zshCompletion(const ProgramReference& program) {
    const std::string fn = functionName(program.name);
    std::ostringstream out;
    out << "#compdef " << program.name << "\n"
        << "# zsh completion for " << program.name << "; made from its command table.\n"
        << fn << "() {\n";
    if (program.commands.empty()) {
        zshArguments(out, "    ", program.options, {}, false);
    } else {
        out << "    local -a commands\n    commands=(\n";
        for (const auto& c : program.commands)
            out << "        " << singleQuoted(c.name + ":" + c.summary)
                << "\n";  // only the name's colons count
        out << "    )\n"
            << "    if ((CURRENT == 2)); then\n"
            << "        _describe -t commands " << singleQuoted(program.name + " command") << " commands\n"
            << "        return\n"
            << "    fi\n"
            << "    local command=${words[2]}\n"
            << "    shift words\n"
            << "    ((CURRENT--))\n"
            << "    case $command in\n";
        for (const auto& command : program.commands) {
            out << "    " << command.name << ")\n";
            zshArguments(out, "        ", command.options,
                         command.commandArgument ? commandNames(program) : command.words,
                         command.fileArguments);
            out << "        ;;\n";
        }
        out << "    esac\n";
    }
    out << "}\n" << fn << " \"$@\"\n";
    return out.str();
}

std::string fishCompletion(const ProgramReference& program) {
    std::ostringstream out;
    const std::string c = "complete -c " + program.name;
    out << "# fish completion for " << program.name << "; made from its command table.\n" << c << " -f\n";
    auto options = [&](const std::string& condition, const std::vector<Option>& list) {
        for (const auto& o : list) {
            out << c << condition << " -l " << o.name;
            if (!o.value.empty()) out << (o.valueIsFile ? " -r -F" : " -x");
            out << " -d " << fishQuoted(o.help) << "\n";
        }
    };
    if (program.commands.empty()) {
        options("", program.options);
        out << c << " -l help -d 'show the help'\n";
        return out.str();
    }
    for (const auto& command : program.commands)
        out << c << " -n __fish_use_subcommand -a " << command.name << " -d " << fishQuoted(command.summary)
            << "\n";
    for (const auto& command : program.commands) {
        const std::string condition = " -n " + fishQuoted("__fish_seen_subcommand_from " + command.name);
        options(condition, command.options);
        out << c << condition << " -l help -d 'show the help'\n";
        const auto words = command.commandArgument ? commandNames(program) : command.words;
        if (!words.empty()) out << c << condition << " -a " << fishQuoted(joined(words)) << "\n";
        if (command.fileArguments) out << c << condition << " -F\n";
    }
    return out.str();
}

}  // namespace quorvel::reference
