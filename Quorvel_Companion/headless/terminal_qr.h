#pragma once

// A QR code drawn in a terminal with UTF-8 half blocks: each character cell holds two
// modules, one above the other ("█" both dark, "▀" upper, "▄" lower, " " neither),
// with a quiet zone of four modules around the code.
//
// With `ansiColors` the lines are drawn black on a bright white background (escape
// codes), which reads the same on light and dark terminals. Without them the code is
// drawn for the usual light-on-dark terminal: the light modules are the blocks.

#include <string>
#include <vector>

#include "platform/qr_encoder.h"

namespace quorvel::TerminalQr {

inline constexpr int quietZone = 4;

std::vector<std::string> render(const QrMatrix& matrix, bool ansiColors);

}  // namespace quorvel::TerminalQr
