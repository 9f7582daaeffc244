/*
 * Walks each line byte by byte and splits every cell into an upper and a lower module, so one line
 * yields two rows in which true means dark.
 */
#include "tests/support/terminal_qr_reader.h"

namespace quorvel::test {

namespace {

constexpr const char* kFull = "\u2588";
constexpr const char* kUpper = "\u2580";
constexpr const char* kLower = "\u2584";

}  // namespace

std::vector<std::vector<bool>> readTerminalQr(const std::vector<std::string>& lines, bool lightBlocks) {
    std::vector<std::vector<bool>> rows;
    for (const std::string& line : lines) {
        std::vector<bool> top, bottom;
        for (std::size_t i = 0; i < line.size();) {
            if (line[i] == '\x1b') {
                while (i < line.size() && line[i] != 'm') ++i;
                // Steps past the closing m; an unterminated escape just ends the line.
                ++i;
                continue;
            }
            bool t = false, b = false;
            // Each block character is three bytes in UTF-8, hence the steps of three.
            if (line.compare(i, 3, kFull) == 0) {
                t = b = true;
                i += 3;
            } else if (line.compare(i, 3, kUpper) == 0) {
                t = true;
                i += 3;
            } else if (line.compare(i, 3, kLower) == 0) {
                b = true;
                i += 3;
            } else {
                ++i;
            }
            // With lightBlocks true, an upper half block (t true, b false) gives false above, true
            // below.
            top.push_back(t != lightBlocks);
            bottom.push_back(b != lightBlocks);
        }
        rows.push_back(top);
        rows.push_back(bottom);
    }
    return rows;
}

}  // namespace quorvel::test
