/*
 * Checks the step from a list of words to a parsed command, without running a command or opening a
 * connection. Valid lines are compared field by field, invalid ones must throw UsageError with a
 * usable message, and number parsing is tried on good and bad text. The help test walks
 * commandSpecs, so a command added to that table is checked with no edit here.
 */
#include "tools/quorvel/command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorvel {
namespace {

using ::testing::HasSubstr;

// The table fixes the less obvious rules: no words at all means help, a value may follow its
// option as the next word or after '=', and a bare -- turns everything after it into arguments.
// Negative numbers such as -40 count as arguments although they start with a dash, which scroll
// depends on.
TEST(CommandLine, ParsesOptionsArgumentsAndValuesInEitherForm) {
    struct Case {
        std::vector<std::string> words;
        std::string name;
        std::vector<std::string> arguments;
        std::map<std::string, std::string> values;
        std::set<std::string> flags;
    } cases[] = {
        {{}, "help", {}, {}, {}},
        {{"--help"}, "help", {}, {}, {}},
        {{"status", "--to", "Studio", "--json"}, "status", {}, {{"to", "Studio"}}, {"json"}},
        {{"status", "--to=192.0.2.7:52710"}, "status", {}, {{"to", "192.0.2.7:52710"}}, {}},
        {{"scroll", "-40", "-2.5"}, "scroll", {"-40", "-2.5"}, {}, {}},
        {{"type", "--", "--not-an-option"}, "type", {"--not-an-option"}, {}, {}},
        {{"send", "a", "b", "c"}, "send", {"a", "b", "c"}, {}, {}},
        {{"record", "x.mkv", "--seconds", "3", "--audio"},
         "record",
         {"x.mkv"},
         {{"seconds", "3"}},
         {"audio"}},
        {{"clipboard", "get", "--png", "out.png"}, "clipboard", {"get"}, {{"png", "out.png"}}, {}},
        {{"pair", "--code", "abcd", "--host", "h:1"}, "pair", {}, {{"code", "abcd"}, {"host", "h:1"}}, {}},
    };
    for (const auto& c : cases) {
        const auto parsed = parseCommandLine(c.words);
        EXPECT_EQ(parsed.name, c.name);
        EXPECT_EQ(parsed.arguments, c.arguments) << c.name;
        EXPECT_EQ(parsed.values, c.values) << c.name;
        EXPECT_EQ(parsed.flags, c.flags) << c.name;
    }
}

TEST(CommandLine, RefusesWhatCannotRunWithOneLine) {
    struct Case {
        std::vector<std::string> words;
        std::string says;
    } cases[] = {
        {{"fly"}, "unknown command \"fly\""},
        {{"status", "--colour"}, "unknown option \"--colour\" for status"},
        {{"status", "-x"}, "unknown option \"-x\""},
        {{"status", "--to"}, "--to needs a value"},
        {{"status", "--json=yes"}, "--json takes no value"},
        {{"move", "1"}, "move: missing X Y"},
        {{"key", "a", "b"}, "key: too many arguments"},
        {{"list", "--to", "x"}, "unknown option \"--to\" for list"},  // list does not connect
    };
    for (const auto& c : cases) {
        try {
            parseCommandLine(c.words);
            // Reached only when the parser accepted the line; without it a missing exception would
            // go unnoticed.
            ADD_FAILURE() << c.says;
        } catch (const UsageError& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.says));
            EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos);
        }
    }
}

TEST(CommandLine, EveryCommandHasHelpThatNamesItsOptions) {
    for (const auto& command : commandSpecs()) {
        // Asking for help has to win over the argument count: move needs X and Y, yet move with
        // only --help must parse instead of throwing.
        const auto parsed = parseCommandLine({command.name, "--help"});
        EXPECT_TRUE(parsed.help);
        const std::string help = commandHelp(command);
        EXPECT_THAT(help, HasSubstr("usage: quorvel " + command.name));
        for (const auto& o : command.options) EXPECT_THAT(help, HasSubstr("--" + o.name));
        // The option to choose a computer belongs to connecting commands only; list does not
        // connect and refuses --to in the test above.
        if (command.connects) {
            EXPECT_THAT(help, HasSubstr("--to"));
        }
        // The spaces on both sides make the name match as a whole word, not as part of a longer
        // one.
        EXPECT_THAT(overallHelp(), HasSubstr("  " + command.name + " "));
    }
}

// Parsing and conversion sit in one expression, so the test accepts the exception from either. For
// parseInteger the whole text must be a number: 4x is refused, not read as 4.
TEST(CommandLine, SecondsMustBeANonNegativeNumber) {
    EXPECT_EQ(parseCommandLine({"record", "f.mkv", "--seconds", "2.5"}).seconds("seconds"), 2.5);
    EXPECT_THROW(parseCommandLine({"record", "f.mkv", "--seconds", "soon"}).seconds("seconds"), UsageError);
    EXPECT_THROW(parseCommandLine({"record", "f.mkv", "--seconds=-1"}).seconds("seconds"), UsageError);
    EXPECT_EQ(parseInteger("42", "x"), 42);
    EXPECT_THROW(parseInteger("4x", "x"), UsageError);
}

}  // namespace
}  // namespace quorvel
