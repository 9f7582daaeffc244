// The reference pages: the man pages render without warnings and say what --help says,
// and the completions offer what the command tables hold. The pages are fed to the real
// readers (groff, bash, fish, zsh), as a user's system would.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "tests/support/child_process.h"
#include "tools/quorvel/command_line.h"
#include "tools/reference/client_reference.h"
#include "tools/reference/companion_reference.h"
#include "tools/reference/man_page.h"
#include "tools/reference/shell_completion.h"

namespace quorvel::reference {
namespace {

using namespace std::chrono_literals;

class ReferencePages : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::path(::testing::TempDir()) /
               ("reference-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string write(const std::string& name, const std::string& text) {
        const auto path = dir_ / name;
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }
    // Standard output and error of a shell command, and its exit code.
    test::ProcessResult shell(const std::string& script) {
        return test::runProcess({"sh", "-c", script + " 2>&1"}, 30s);
    }
    // The page as man shows it, in plain ASCII, without line filling's breaks mattering:
    // very long lines and no hyphenation.
    std::string rendered(const std::string& page) {
        const auto file = write("page.1", page);
        auto result = shell("groff -man -Tascii -P-cbou -rLL=2000n -rHY=0 " + file);
        EXPECT_EQ(result.exitCode, 0) << result.output;
        return result.output;
    }
    std::filesystem::path dir_;
};

// Runs of blanks as one space, so filled text compares with --help's own line breaks.
std::string squeezed(const std::string& text) {
    std::istringstream in(text);
    std::string out;
    for (std::string word; in >> word;) out += (out.empty() ? "" : " ") + word;
    return out;
}

TEST_F(ReferencePages, TextThatIsSpecialToRoffReachesThePageAsItself) {
    struct Case {
        std::string text;      // as --help prints it
        std::string expected;  // a line of the rendered page
    };
    const Case cases[] = {
        {".starts with a dot", ".starts with a dot"},
        {"'starts with a quote", "'starts with a quote"},
        {"a backslash \\n and --double-dash", "a backslash \\n and --double-dash"},
        // Indented lines keep their columns.
        {"Keys:\n  Ctrl+Alt+Shift+G      release the grab\n  Ctrl+Alt+Shift+Q      close",
         "Ctrl+Alt+Shift+G      release the grab"},
    };
    for (const auto& c : cases) {
        ProgramReference program;
        program.name = "probe";
        program.summary = "a probe";
        program.synopsis = {"[OPTION]"};
        program.description = c.text;
        const std::string page = rendered(manPage(program, "1.0", "2027-01-01"));
        EXPECT_NE(page.find(c.expected), std::string::npos) << c.text << "\n--- rendered:\n" << page;
    }
}

TEST_F(ReferencePages, BothManPagesRenderWithoutWarnings) {
    for (const auto& program : {clientReference(), companionReference()}) {
        const auto file = write(program.name + ".1", manPage(program, "0.1.0", "2027-01-01"));
        const auto result = shell("groff -man -ww -z -Tutf8 " + file);
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.output, "") << program.name;
        // man's own check, the one lintian runs.
        const auto man = shell("LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l " + file +
                               " >/dev/null");
        EXPECT_EQ(man.output, "") << program.name;
    }
}

TEST_F(ReferencePages, ClientPageSaysWhatHelpSays) {
    const std::string page = squeezed(rendered(manPage(clientReference(), "0.1.0", "2027-01-01")));
    for (const CommandSpec& command : commandSpecs()) {
        // The summary starts the command's paragraph as a sentence.
        EXPECT_NE(page.find(squeezed(command.summary.substr(1))), std::string::npos) << command.name;
        EXPECT_NE(page.find(squeezed(command.details)), std::string::npos) << command.name;
        for (const OptionSpec& option : command.options) {
            EXPECT_NE(page.find("--" + option.name), std::string::npos)
                << command.name << " --" << option.name;
            const auto colon = option.help.find(": ");
            const std::string help = colon == std::string::npos ? option.help : option.help.substr(colon + 2);
            EXPECT_NE(page.find(squeezed(help)), std::string::npos) << command.name << " --" << option.name;
        }
    }
    // The closing paragraph of `quorvel --help` is the page's too.
    const std::string help = overallHelp();
    const std::string closing = help.substr(help.rfind("\n\n") + 2);
    EXPECT_NE(page.find(squeezed(closing)), std::string::npos);
}

TEST(ClientReference, ReadsTheArgumentsFromTheUsageLines) {
    struct Case {
        std::string command;
        std::vector<std::string> words;
        bool files;
        bool commandArgument;
    };
    const Case cases[] = {
        {"command",
         {"lock", "sleep", "wake-display", "play-pause", "next", "previous", "volume-up", "volume-down",
          "mute"},
         false,
         false},
        // "get [--png FILE] | set TEXT | set --png FILE": the FILEs are --png's values.
        {"clipboard", {"get", "set", "set"}, false, false},
        {"send", {}, true, false},
        {"screenshot", {}, true, false},
        {"pair", {}, false, false},
        {"forget", {}, false, false},
        {"help", {}, false, true},
    };
    const ProgramReference program = clientReference();
    for (const auto& c : cases) {
        const auto it = std::find_if(program.commands.begin(), program.commands.end(),
                                     [&](const Command& command) { return command.name == c.command; });
        ASSERT_NE(it, program.commands.end()) << c.command;
        EXPECT_EQ(it->words, c.words) << c.command;
        EXPECT_EQ(it->fileArguments, c.files) << c.command;
        EXPECT_EQ(it->commandArgument, c.commandArgument) << c.command;
    }
}

std::set<std::string> lines(const std::string& text) {
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) out.insert(line);
    }
    return out;
}

TEST_F(ReferencePages, BashCompletesCommandsOptionsWordsAndFiles) {
    const std::string client = write("quorvel.bash", bashCompletion(clientReference()));
    const std::string companion = write("quorvel-companion.bash", bashCompletion(companionReference()));
    const std::string files = (dir_ / "files").string();
    std::filesystem::create_directories(files);
    std::ofstream(files + "/report.pdf") << "x";
    std::ofstream(files + "/notes") << "x";
    struct Case {
        std::string script;
        std::string line;  // the words typed so far; the last one is being completed
        std::set<std::string> expected;
    };
    const Case cases[] = {
        {client, "quorvel se", {"select-display", "send"}},
        {client, "quorvel command vol", {"volume-up", "volume-down"}},
        {client, "quorvel clipboard s", {"set"}},
        {client, "quorvel pair --c", {"--code"}},
        {client, "quorvel status --timeout 5 --j", {"--json"}},
        // An option's value is the user's to type, unless it is a file.
        {client, "quorvel pair --code ", {}},
        {client, "quorvel clipboard set --png " + files + "/re", {files + "/report.pdf"}},
        {client, "quorvel send " + files + "/n", {files + "/notes"}},
        // A second argument of `command` is not offered the words again.
        {client, "quorvel command lock ", {}},
        {client, "quorvel help vi", {"view"}},
        {companion, "quorvel-companion --he", {"--headless", "--help"}},
    };
    for (const auto& c : cases) {
        std::string words = c.line;
        std::vector<std::string> split;
        std::istringstream in(words);
        for (std::string w; in >> w;) split.push_back(w);
        if (!words.empty() && words.back() == ' ') split.push_back("");
        std::string array;
        for (const auto& w : split) array += " '" + w + "'";
        const std::string fn = split[0] == "quorvel" ? "_quorvel" : "_quorvel_companion";
        const auto result = test::runProcess({"bash", "-c",
                                              "source '" + c.script + "'; COMP_WORDS=(" + array +
                                                  "); COMP_CWORD=" + std::to_string(split.size() - 1) + "; " +
                                                  fn + "; printf '%s\\n' \"${COMPREPLY[@]}\""},
                                             30s);
        EXPECT_EQ(result.exitCode, 0) << c.line;
        EXPECT_EQ(lines(result.output), c.expected) << c.line;
    }
}

TEST_F(ReferencePages, FishCompletesCommandsAndOptions) {
    const std::string client = write("quorvel.fish", fishCompletion(clientReference()));
    const std::string companion = write("quorvel-companion.fish", fishCompletion(companionReference()));
    auto complete = [](const std::string& script, const std::string& line) {
        const auto result = test::runProcess(
            {"fish", "--no-config", "-c", "source '" + script + "'; complete -C '" + line + "'"}, 30s);
        EXPECT_EQ(result.exitCode, 0) << line;
        return lines(result.output);
    };
    // fish shows the help text beside each of several candidates.
    EXPECT_EQ(complete(client, "quorvel se"),
              (std::set<std::string>{"select-display\tshare another display",
                                     "send\tsend files into the companion's Downloads folder"}));
    struct Case {
        std::string script;
        std::string line;
        std::set<std::string> expected;  // the words, without their help texts
    };
    const Case cases[] = {
        {client, "quorvel pair --co", {"--code"}},
        {client, "quorvel command vol", {"volume-up", "volume-down"}},
        {client, "quorvel help sc", {"screenshot", "scroll"}},
        {companion, "quorvel-companion --print", {"--print-invite"}},
    };
    for (const auto& c : cases) {
        std::set<std::string> words;
        for (const auto& line : complete(c.script, c.line)) words.insert(line.substr(0, line.find('\t')));
        EXPECT_EQ(words, c.expected) << c.line;
    }
}

TEST_F(ReferencePages, ZshCompletionsParseAndHandZshIntactSpecs) {
    for (const auto& program : {clientReference(), companionReference()}) {
        const auto file = write("_" + program.name, zshCompletion(program));
        const auto result = shell("zsh -n " + file);
        EXPECT_EQ(result.exitCode, 0) << result.output;
        EXPECT_EQ(result.output, "") << program.name;
    }
    // What the script hands zsh's completion functions, with stand-ins that print it:
    // the command list for the first word, a command's option entries after it.
    const std::string script = write("_quorvel", zshCompletion(clientReference()));
    const std::string standIns =
        "_describe() { print -r -- \"describe $3\"; print -rl -- \"${(@P)4}\"; }; "
        "_arguments() { print -rl -- \"$@\"; }; ";
    auto handed = [&](const std::string& words, int current) {
        const auto result = test::runProcess(
            {"zsh", "-f", "-c",
             standIns + "words=(" + words + "); CURRENT=" + std::to_string(current) + "; source " + script},
            30s);
        EXPECT_EQ(result.exitCode, 0) << words;
        return lines(result.output);
    };
    const auto commands = handed("quorvel ''", 2);
    EXPECT_TRUE(commands.count("describe quorvel command"));
    EXPECT_TRUE(commands.count("pair:pair with a companion by its invite link or its typed code"));
    const auto pair = handed("quorvel pair ''", 3);
    // A quote in a help text, and a placeholder with a colon in it, reach zsh whole.
    EXPECT_TRUE(
        pair.count("--host=[the companion's address, with an optional :PORT (with a typed code; without it: "
                   "the one on the network with the code's fingerprint)]:HOST: "))
        << ::testing::PrintToString(pair);
    const auto status = handed("quorvel status ''", 3);
    EXPECT_TRUE(status.count("--to=[the computer to use]:NAME|FINGERPRINT|HOST[\\:PORT]: "))
        << ::testing::PrintToString(status);
    EXPECT_TRUE(handed("quorvel send ''", 3).count("*:file:_files"));
    EXPECT_TRUE(
        handed("quorvel command ''", 3)
            .count("1: :(lock sleep wake-display play-pause next previous volume-up volume-down mute)"));
}

}  // namespace
}  // namespace quorvel::reference
