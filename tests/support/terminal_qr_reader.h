#pragma once

// Reads the lines TerminalQr::render draws back into modules, so a test can compare
// them with the code's matrix or hand them to a QR decoder.

#include <string>
#include <vector>

namespace quorvel::test {

// Escape codes are skipped, so lines with colours read as well as plain ones; every
// character cell gives two modules (rows), quiet zone included. `lightBlocks` says
// whether the blocks stand for light modules (the plain drawing) or dark ones.
std::vector<std::vector<bool>> readTerminalQr(const std::vector<std::string>& lines, bool lightBlocks);

}  // namespace quorvel::test
