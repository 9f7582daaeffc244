/*
 * Draws a QR matrix as text lines, merging two module rows into one line and picking one glyph per
 * column from the upper and lower module. The quiet zone is stored nowhere: coordinates outside
 * the matrix simply read as light.
 */
#include "Quorvel_Companion/headless/terminal_qr.h"

namespace quorvel::TerminalQr {

namespace {

constexpr const char* kFull = "\u2588";
constexpr const char* kUpper = "\u2580";
constexpr const char* kLower = "\u2584";
constexpr const char* kColours = "\x1b[30;107m";
constexpr const char* kReset = "\x1b[0m";

}  // namespace

std::vector<std::string> render(const QrMatrix& matrix, bool ansiColors) {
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
            // A 21-module code gives a total of 29, so 15 lines. The last one, y = 28, has no
            // second row; without the bound its lower half would be drawn as light blocks when
            // colours are off.
            bool bottom = y + 1 < total && dark(x, y + 1) == ansiColors;
            line += top && bottom ? kFull : top ? kUpper : bottom ? kLower : " ";
        }
        if (ansiColors) line += kReset;
        lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace quorvel::TerminalQr
