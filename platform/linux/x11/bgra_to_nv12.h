#pragma once

#include <cstdint>

namespace quorvel {

// Converts a BGRA picture (X11's 32-bit little-endian ZPixmap, alpha ignored) of even
// width and height to NV12 in BT.709 video range (Y 16-235, CbCr 16-240), the
// colours the encoder's VUI announces. Chroma is the mean of each 2x2 block.
void bgraToNv12Bt709(const std::uint8_t* bgra, int bgraStride, std::uint8_t* luma, int lumaStride,
                     std::uint8_t* chroma, int chromaStride, int width, int height);

}  // namespace quorvel
