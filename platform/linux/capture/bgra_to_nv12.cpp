#include "platform/linux/capture/bgra_to_nv12.h"

#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace quorvel {
namespace {

// BT.709 coefficients scaled to video range, in 1/65536.
// Y  = 16  + ( 0.2126 R + 0.7152 G + 0.0722 B) * 219/255
// Cb = 128 + (-0.1146 R - 0.3854 G + 0.5    B) * 224/255
// Cr = 128 + ( 0.5    R - 0.4542 G - 0.0458 B) * 224/255
constexpr int kYR = 11966, kYG = 40254, kYB = 4064;
constexpr int kUR = -6596, kUG = -22182, kUB = 28778;
constexpr int kVR = 28778, kVG = -26142, kVB = -2636;
constexpr int kHalf = 1 << 15;

// The source pixels worth a band of their own: below about this much per band, waking a
// helper costs more than it saves.
constexpr long long kPixelsPerBand = 1'000'000;

// Each row function comes in an AVX2 and a plain version, picked once at load time. A
// ThreadSanitizer build gets the plain one only: the loader runs the picking code before
// the sanitizer's runtime is up, and its instrumentation would crash there.
#if defined(__SANITIZE_THREAD__)
#define QUORVEL_ROW_FUNCTION __attribute__((optimize("O3")))
#else
#define QUORVEL_ROW_FUNCTION __attribute__((target_clones("avx2", "default"), optimize("O3")))
#endif

// Pixels are read as 32-bit words (B in the low byte) so the compiler vectorises the loops.
inline std::uint32_t pixel(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

QUORVEL_ROW_FUNCTION void lumaRow(const std::uint8_t* __restrict bgra, std::uint8_t* __restrict y,
                                  int width) {
    for (int x = 0; x < width; ++x) {
        const std::uint32_t p = pixel(bgra + 4 * x);
        const int b = int(p & 0xFF), g = int((p >> 8) & 0xFF), r = int((p >> 16) & 0xFF);
        y[x] = std::uint8_t((kYR * r + kYG * g + kYB * b + (16 << 16) + kHalf) >> 16);
    }
}

QUORVEL_ROW_FUNCTION void chromaRow(const std::uint8_t* __restrict top, const std::uint8_t* __restrict bottom,
                                    std::uint8_t* __restrict uv, int pairs) {
    for (int x = 0; x < pairs; ++x) {
        const std::uint32_t p0 = pixel(top + 8 * x), p1 = pixel(top + 8 * x + 4);
        const std::uint32_t p2 = pixel(bottom + 8 * x), p3 = pixel(bottom + 8 * x + 4);
        // Sums of four pixels; the coefficients take the division by 4 (>> 18).
        const auto sum = [&](int shift) {
            return int((p0 >> shift) & 0xFF) + int((p1 >> shift) & 0xFF) + int((p2 >> shift) & 0xFF) +
                   int((p3 >> shift) & 0xFF);
        };
        const int b = sum(0), g = sum(8), r = sum(16);
        uv[2 * x] = std::uint8_t((kUR * r + kUG * g + kUB * b + (128 << 18) + (1 << 17)) >> 18);
        uv[2 * x + 1] = std::uint8_t((kVR * r + kVG * g + kVB * b + (128 << 18) + (1 << 17)) >> 18);
    }
}

}  // namespace

void bgraToNv12Bt709(const std::uint8_t* bgra, int bgraStride, std::uint8_t* luma, int lumaStride,
                     std::uint8_t* chroma, int chromaStride, int width, int height) {
    for (int row = 0; row + 1 < height; row += 2) {
        const std::uint8_t* top = bgra + std::ptrdiff_t(row) * bgraStride;
        const std::uint8_t* bottom = top + bgraStride;
        lumaRow(top, luma + std::ptrdiff_t(row) * lumaStride, width);
        lumaRow(bottom, luma + std::ptrdiff_t(row + 1) * lumaStride, width);
        chromaRow(top, bottom, chroma + std::ptrdiff_t(row / 2) * chromaStride, width / 2);
    }
}

int bandsFor(int sourceWidth, int sourceHeight, int height, const BandWorkers* workers) {
    if (!workers) return 1;
    const long long pixels = (long long)sourceWidth * sourceHeight;
    const long long byWork = std::max(1LL, pixels / kPixelsPerBand);
    return int(std::min<long long>({byWork, workers->threads(), std::max(1, height / 2)}));
}

void bgraIntoNv12(const std::uint8_t* bgra, int bgraStride, int sourceWidth, int sourceHeight,
                  PixelBuffer& target, int width, int height, std::vector<std::uint8_t>& scratch,
                  BandWorkers* workers) {
    bgraIntoNv12InBands(bgra, bgraStride, sourceWidth, sourceHeight, target, width, height, scratch, workers,
                        bandsFor(sourceWidth, sourceHeight, height, workers));
}

void bgraIntoNv12InBands(const std::uint8_t* bgra, int bgraStride, int sourceWidth, int sourceHeight,
                         PixelBuffer& target, int width, int height, std::vector<std::uint8_t>& scratch,
                         BandWorkers* workers, int bands) {
    const bool scales = std::abs(sourceWidth - width) > 1 || std::abs(sourceHeight - height) > 1;
    if (scales) scratch.resize(std::size_t(width) * std::size_t(height) * 4);
    if (!workers) bands = 1;
    bands = std::clamp(bands, 1, workers ? workers->threads() : 1);
    const int pairs = height / 2;
    // Each band scales and converts its own rows of the target (an even number, so a
    // chroma row never straddles two bands); libyuv's clipped scaling gives exactly the
    // rows a whole-picture scaling would.
    const auto band = [&](int index) {
        const int top = 2 * (pairs * index / bands), bottom = 2 * (pairs * (index + 1) / bands);
        if (bottom <= top) return;
        const std::uint8_t* rows = bgra + std::ptrdiff_t(top) * bgraStride;
        int rowsStride = bgraStride;
        if (scales) {
            libyuv::ARGBScaleClip(bgra, bgraStride, sourceWidth, sourceHeight, scratch.data(), width * 4,
                                  width, height, 0, top, width, bottom - top, libyuv::kFilterBilinear);
            rows = scratch.data() + std::ptrdiff_t(top) * width * 4;
            rowsStride = width * 4;
        }
        bgraToNv12Bt709(rows, rowsStride, target.luma.data() + std::ptrdiff_t(top) * target.lumaStride,
                        target.lumaStride,
                        target.chroma.data() + std::ptrdiff_t(top / 2) * target.chromaStride,
                        target.chromaStride, width, bottom - top);
    };
    if (bands == 1)
        band(0);
    else
        workers->run(bands, band);
}

}  // namespace quorvel
