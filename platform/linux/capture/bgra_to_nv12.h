#pragma once

#include <cstdint>
#include <vector>

#include "platform/linux/capture/band_workers.h"
#include "platform/pixel_buffer.h"

namespace quorvel {

// Converts a BGRA picture (X11's 32-bit little-endian ZPixmap, alpha ignored) of even
// width and height to NV12 in BT.709 video range (Y 16-235, CbCr 16-240), the
// colours the encoder's VUI announces. Chroma is the mean of each 2x2 block.
void bgraToNv12Bt709(const std::uint8_t* bgra, int bgraStride, std::uint8_t* luma, int lumaStride,
                     std::uint8_t* chroma, int chromaStride, int width, int height);

// Puts a BGRA picture of `sourceWidth` x `sourceHeight` into `target` (NV12 of `width` x
// `height`). Within a pixel of the target size (the even-size rounding) the picture is
// cropped; another size is scaled bilinearly first, through `scratch`, which is kept
// between frames so a steady size allocates nothing. With `workers`, a large picture is
// split into horizontal bands run on them at once (bandsFor); the result is the same
// bytes as on one thread.
void bgraIntoNv12(const std::uint8_t* bgra, int bgraStride, int sourceWidth, int sourceHeight,
                  PixelBuffer& target, int width, int height, std::vector<std::uint8_t>& scratch,
                  BandWorkers* workers = nullptr);

// How many bands bgraIntoNv12 uses for a source of this size into `height` rows: one per
// million source pixels, at most one per worker thread and one per two rows.
int bandsFor(int sourceWidth, int sourceHeight, int height, const BandWorkers* workers);

// bgraIntoNv12 with the number of bands given (at most workers->threads(); 1 without
// workers). Bands that would have no rows do nothing.
void bgraIntoNv12InBands(const std::uint8_t* bgra, int bgraStride, int sourceWidth, int sourceHeight,
                         PixelBuffer& target, int width, int height, std::vector<std::uint8_t>& scratch,
                         BandWorkers* workers, int bands);

}  // namespace quorvel
