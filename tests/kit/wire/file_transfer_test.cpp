#include "kit/wire/file_transfer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel {
namespace {

using FileTransfer::safeName;

struct NameCase {
    std::string input;
    std::string expected;
};

std::string repeated(const std::string& piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

TEST(FileTransferSafeName, CleansNamesAsTheTableSays) {
    const std::vector<NameCase> cases = {
        // last path component
        {"report.pdf", "report.pdf"},
        {"../../etc/passwd", "passwd"},
        {"a/b/", "b"},
        {"/", "-"},
        {"///", "-"},
        {"", "File"},
        {"/abs/path/", "path"},
        {"..", "File"},
        // dots
        {".", "File"},
        {"...", "File"},
        {" .. ", "File"},
        {".profile", "profile"},
        {". word", " word"},
        {"...  .x", "  .x"},
        // white space
        {"  notes.txt  ", "notes.txt"},
        {"\u00A0notes.txt", "notes.txt"},
        {"notes.txt\u00A0", "notes.txt"},
        {"\u3000wide\u2003", "wide"},
        {"a b", "a b"},
        // replaced characters, one "-" each
        {"a:b", "a-b"},
        {"a\nb", "a-b"},
        {"a\r\nb", "a-b"},
        {"a\rb", "a-b"},
        {"a\u0085b\u2028c\u2029d\x0B\x0C", "a-b-c-d--"},
        {"a\tb", "a-b"},
        {"\ta\t", "-a-"},
        {std::string("a\0b", 3), "a-b"},
        {"\x01\x1F", "--"},
        // kept unchanged
        {"a\x7F\x7F", "a\x7F\x7F"},
        {"a\u0080b\u009Fc", "a\u0080b\u009Fc"},
        {"caf\u00E9", "caf\u00E9"},
        {"cafe\u0301.txt", "cafe\u0301.txt"},
        // only a character that is a colon is replaced: one carrying a combining mark,
        // or following a prepended mark, is another character and stays
        {"a:\u0301b", "a:\u0301b"},
        {"x\u0600:y", "x\u0600:y"},
        {"a::b", "a--b"},
        // a dot carrying a combining mark still starts the name with a dot
        {".\u0301x", "x"},
        {".\u0301..\u0301\u0301 .x", " .x"},
        // ill-formed UTF-8 reads as U+FFFD
        {"a\xFF", "a\uFFFD"},
        {"\xC3(x", "\uFFFD(x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(safeName(c.input), c.expected) << "input: " << c.input;
    }
}

TEST(FileTransferSafeName, KeepsAtMostTwoHundredCharacters) {
    EXPECT_EQ(safeName(std::string(300, 'x')), std::string(200, 'x'));
    EXPECT_EQ(safeName(std::string(200, 'x')), std::string(200, 'x'));
    // Each emoji counts once, however many bytes or scalars it takes.
    EXPECT_EQ(safeName(repeated("\U0001F600", 250)), repeated("\U0001F600", 200));
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
    EXPECT_EQ(safeName(repeated(family, 201)), repeated(family, 200));
    const std::string flag = "\U0001F1E9\U0001F1EA";
    EXPECT_EQ(safeName(repeated(flag, 220)), repeated(flag, 200));
    // A space in position 200 stays: trimming comes before truncation.
    EXPECT_EQ(safeName(std::string(199, 'x') + " " + std::string(20, 'y')), std::string(199, 'x') + " ");
    // CR LF is one character and one "-".
    EXPECT_EQ(safeName(repeated("\r\n", 300)), std::string(200, '-'));
}

TEST(FileTransferSafeName, MillionsOfLeadingDotsAreDroppedInOnePass) {
    // A file offer's name may be as long as a frame allows. Dropping leading dots one at a
    // time moved the rest of the name once per dot: this name then took minutes, and one
    // as long as a frame allows took hours.
    const std::size_t dots = std::size_t(4) << 20;
    EXPECT_EQ(safeName(std::string(dots, '.') + " x"), " x");
}

TEST(FileTransferPrefixWithinBytes, CutsOnlyBetweenWholeCharacters) {
    EXPECT_EQ(FileTransfer::prefixWithinBytes("abc", 3), "abc");
    EXPECT_EQ(FileTransfer::prefixWithinBytes("abcd", 3), "abc");
    EXPECT_EQ(FileTransfer::prefixWithinBytes("\U0001F600\U0001F600", 7), "\U0001F600");
    // e + combining acute is one character of three bytes: it goes whole or not at all.
    EXPECT_EQ(FileTransfer::prefixWithinBytes("xe\u0301", 3), "x");
    EXPECT_EQ(FileTransfer::prefixWithinBytes("\U0001F600", 2), "");
}

TEST(FileTransferChunkSize, SplitsSixHundredThousandBytesIntoThreeChunks) {
    EXPECT_EQ(FileTransfer::chunkSize, 262'144);
    std::vector<std::int64_t> chunks;
    for (std::int64_t left = 600'000; left > 0; left -= FileTransfer::chunkSize) {
        chunks.push_back(std::min(left, FileTransfer::chunkSize));
    }
    EXPECT_EQ(chunks, (std::vector<std::int64_t>{262'144, 262'144, 75'712}));
}

}  // namespace
}  // namespace quorvel
