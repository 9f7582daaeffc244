#pragma once

// PSNR of one 8-bit plane against another (99 for identical planes).

#include <cstdint>

namespace quorvel::bench {

double psnr(const std::uint8_t* a, int aStride, const std::uint8_t* b, int bStride, int w, int h);

}  // namespace quorvel::bench
