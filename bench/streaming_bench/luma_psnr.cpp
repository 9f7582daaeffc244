/*
 * Compares two 8-bit planes row by row and turns their mean squared difference into decibels.
 */
#include "bench/streaming_bench/luma_psnr.h"

#include <cmath>
#include <cstddef>

namespace quorvel::bench {

double psnr(const std::uint8_t* a, int aStride, const std::uint8_t* b, int bStride, int w, int h) {
    double se = 0;
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* pa = a + std::ptrdiff_t(y) * aStride;
        const std::uint8_t* pb = b + std::ptrdiff_t(y) * bStride;
        std::int64_t row = 0;
        for (int x = 0; x < w; ++x) {
            const int d = int(pa[x]) - int(pb[x]);
            row += d * d;
        }
        se += double(row);
    }
    const double mse = se / (double(w) * double(h));
    // A mean squared error of 1 gives 48.13 dB; the threshold keeps identical planes from dividing
    // by zero.
    return mse <= 1e-10 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace quorvel::bench
