#include "tools/reference/man_page.h"

#include <cctype>
#include <sstream>
#include <vector>

namespace quorvel::reference {
namespace {

// One line of text with every character standing for itself in roff.
std::string escapeLine(std::string_view line) {
    std::string out;
    if (!line.empty() && (line.front() == '.' || line.front() == '\'')) out += "\\&";
    for (char c : line) {
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-') {
            out += "\\-";
        } else {
            out += c;
        }
    }
    return out;
}

std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::size_t indentOf(std::string_view line) {
    std::size_t n = 0;
    while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
    return n;
}

std::string upper(std::string text) {
    for (char& c : text) c = char(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string optionTerm(const Option& option) {
    std::string term = "\\fB\\-\\-" + escapeLine(option.name) + "\\fR";
    if (!option.value.empty()) term += " \\fI" + escapeLine(option.value) + "\\fR";
    return term;
}

void writeOptions(std::ostringstream& out, const std::vector<Option>& options) {
    for (const auto& option : options) {
        out << ".TP\n" << optionTerm(option) << "\n" << escapeLine(option.help) << "\n";
    }
}

// "first paragraph" -> "First paragraph."
std::string sentence(std::string text) {
    if (!text.empty()) text[0] = char(std::toupper(static_cast<unsigned char>(text[0])));
    if (!text.empty() && text.back() != '.') text += '.';
    return text;
}

}  // namespace

std::string roffText(std::string_view text) {
    std::ostringstream out;
    bool inParagraph = false;  // a paragraph has begun and needs .PP before the next
    bool inBlock = false;
    std::size_t blockIndent = 0;
    auto closeBlock = [&] {
        if (!inBlock) return;
        out << ".fi\n.RE\n";
        inBlock = false;
    };
    for (std::string_view line : splitLines(text)) {
        const std::size_t indent = indentOf(line);
        if (indent == line.size()) {  // a blank line ends the paragraph
            closeBlock();
            if (inParagraph) out << ".PP\n";
            inParagraph = false;
            continue;
        }
        if (indent > 0) {
            if (!inBlock) {
                out << ".RS 4\n.nf\n";
                inBlock = true;
                blockIndent = indent;
            }
            const std::size_t keep = indent > blockIndent ? indent - blockIndent : 0;
            out << "\\&" << std::string(keep, ' ') << escapeLine(line.substr(indent)) << "\n";
        } else {
            closeBlock();
            out << escapeLine(line) << "\n";
        }
        inParagraph = true;
    }
    closeBlock();
    std::string result = out.str();
    // No paragraph break at the very end.
    const std::string trailing = ".PP\n";
    while (result.size() >= trailing.size() &&
           result.compare(result.size() - trailing.size(), trailing.size(), trailing) == 0)
        result.erase(result.size() - trailing.size());
    return result;
}

std::string manPage(const ProgramReference& program, std::string_view version, std::string_view date) {
    std::ostringstream out;
    out << ".TH " << escapeLine(upper(program.name)) << " 1 \"" << escapeLine(date) << "\" \""
        << escapeLine(program.name) << " " << escapeLine(version) << "\" \"User Commands\"\n";
    out << ".SH NAME\n" << escapeLine(program.name) << " \\- " << escapeLine(program.summary) << "\n";
    out << ".SH SYNOPSIS\n";
    bool first = true;
    for (const auto& line : program.synopsis) {
        if (!first) out << ".br\n";
        first = false;
        out << "\\fB" << escapeLine(program.name) << "\\fR " << escapeLine(line) << "\n";
    }
    if (!program.description.empty()) out << ".SH DESCRIPTION\n" << roffText(program.description);
    if (!program.options.empty()) {
        out << ".SH OPTIONS\n";
        writeOptions(out, program.options);
    }
    if (!program.commands.empty()) {
        out << ".SH COMMANDS\n";
        for (const auto& command : program.commands) {
            out << ".SS \\fB" << escapeLine(command.name) << "\\fR";
            if (!command.usage.empty()) out << " " << escapeLine(command.usage);
            out << "\n" << escapeLine(sentence(command.summary)) << "\n";
            if (!command.details.empty()) out << ".PP\n" << roffText(command.details);
            if (!command.options.empty()) {
                out << ".RS 4\n";
                writeOptions(out, command.options);
                out << ".RE\n";
            }
        }
    }
    for (const auto& section : program.sections) {
        out << ".SH " << escapeLine(upper(section.title)) << "\n" << roffText(section.text);
    }
    if (!program.seeAlso.empty()) {
        out << ".SH SEE ALSO\n";
        for (std::size_t i = 0; i < program.seeAlso.size(); ++i) {
            const std::string& page = program.seeAlso[i];
            const auto paren = page.find('(');
            const std::string comma = i + 1 < program.seeAlso.size() ? "," : "";
            out << ".BR " << escapeLine(page.substr(0, paren)) << " ";
            out << (paren != std::string::npos ? escapeLine(page.substr(paren)) : "\\&") << comma << "\n";
        }
    }
    return out.str();
}

}  // namespace quorvel::reference
