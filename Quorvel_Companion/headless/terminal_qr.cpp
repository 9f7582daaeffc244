/*
 * Converts between a module matrix and lines of half blocks, two module rows per line. The two
 * directions must agree on the block strings and on which colour a block stands for: lines
 * rendered with colours are read with `lightBlocks` false, those without with true.
 */
#include "Quorvel_Companion/headless/terminal_qr.h"

namespace quorvel::TerminalQr {

namespace {

// Each block is three bytes in UTF-8, the step `read` advances by.
constexpr const char* kFull = "\u2588";
constexpr const char* kUpper = "\u2580";
constexpr const char* kLower = "\u2584";
constexpr const char* kColours = "\x1b[30;107m";
constexpr const char* kReset = "\x1b[0m";

}  // namespace

std::vector<std::string> render(const QrMatrix& matrix, bool ansiColors) {
    // The zone counts on both sides: 21 modules give 29 rows, drawn as 15 lines.
    const int total = matrix.size + 2 * quietZone;
    auto dark = [&](int x, int y) {
        x -= quietZone;
        y -= quietZone;
        if (x < 0 || y < 0 || x >= matrix.size || y >= matrix.size) return false;
        return matrix.dark(x, y);
    };
    std::vector<std::string> lines;
    for (int y = 0; y < total; y += 2) {
        std::string line = ansiColors ? kColours : "";
        for (int x = 0; x < total; ++x) {
            // With colours the blocks are the dark modules; without, the light ones.
            bool top = dark(x, y) == ansiColors;
            // An odd total leaves the last line without a lower row, so that half stays blank;
            // `read` still returns a row for it, 30 for 29.
            bool bottom = y + 1 < total && dark(x, y + 1) == ansiColors;
            line += top && bottom ? kFull : top ? kUpper : bottom ? kLower : " ";
        }
        if (ansiColors) line += kReset;
        lines.push_back(std::move(line));
    }
    return lines;
}

std::vector<std::vector<bool>> read(const std::vector<std::string>& lines, bool lightBlocks) {
    std::vector<std::vector<bool>> rows;
    for (const std::string& line : lines) {
        std::vector<bool> top, bottom;
        for (std::size_t i = 0; i < line.size();) {
            // Escape codes take up no cell: skip through the closing 'm', or to the line's end if
            // there is none.
            if (line[i] == '\x1b') {
                while (i < line.size() && line[i] != 'm') ++i;
                ++i;
                continue;
            }
            bool t = false, b = false;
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
            // A blank half with `lightBlocks` true gives false != true, so dark; a block gives
            // light.
            top.push_back(t != lightBlocks);
            bottom.push_back(b != lightBlocks);
        }
        rows.push_back(top);
        rows.push_back(bottom);
    }
    return rows;
}

}  // namespace quorvel::TerminalQr
