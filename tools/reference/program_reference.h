#pragma once

// ProgramReference: what a program's command line offers, in the form the reference
// pages are rendered from (the man page and the bash, zsh and fish completions). Each
// program fills one from the same tables its --help prints, so the pages and --help
// cannot drift apart.

#include <string>
#include <vector>

namespace quorvel::reference {

struct Option {
    std::string name;          // without the leading "--"
    std::string value;         // the value's placeholder ("SECONDS"); empty for a flag
    std::string help;          // one line
    bool valueIsFile = false;  // complete the value with file names
};

struct Command {
    std::string name;
    std::string usage;    // the arguments after the command's name
    std::string summary;  // one line
    std::string details;  // paragraphs as --help prints them (may be empty)
    std::vector<Option> options;
    // Words the first argument may be ("get", "set"), completed as they stand.
    std::vector<std::string> words;
    bool fileArguments = false;    // the arguments are file names
    bool commandArgument = false;  // the argument names another command (help)
};

// A titled part of the man page after the options and commands ("EXIT STATUS").
struct Section {
    std::string title;
    std::string text;  // paragraphs as --help would print them
};

struct ProgramReference {
    std::string name;
    std::string summary;                // the NAME line after "name \-"
    std::vector<std::string> synopsis;  // lines after the program's name
    std::string description;            // paragraphs
    std::vector<Option> options;        // options of the program itself
    std::vector<Command> commands;      // empty for a program without commands
    std::vector<Section> sections;
    std::vector<std::string> seeAlso;  // "quorvel(1)"
};

}  // namespace quorvel::reference
