#pragma once

// Order statistics of the benchmarks' samples. Header only.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace quorvel::bench {

// The sample at rank floor(q * n) of the sorted values (q in [0, 1]), the largest for
// q = 1; `ifEmpty` when there are none.
inline double percentile(std::vector<double> values, double q, double ifEmpty = NAN) {
    if (values.empty()) return ifEmpty;
    const std::size_t rank =
        std::min(values.size() - 1, std::size_t(std::max(0.0, q) * double(values.size())));
    std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(rank), values.end());
    return values[rank];
}

// The middle value; the mean of the two middle ones of an even count.
inline double median(std::vector<double> values, double ifEmpty = NAN) {
    if (values.empty()) return ifEmpty;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Smallest, median and largest of a few repeated figures, for "min / median / max".
struct Spread {
    double min = NAN, median = NAN, max = NAN;
    std::size_t n = 0;
};

inline Spread spreadOf(const std::vector<double>& values) {
    Spread s;
    std::vector<double> finite;
    for (double v : values)
        if (std::isfinite(v)) finite.push_back(v);
    if (finite.empty()) return s;
    s.n = finite.size();
    s.min = *std::min_element(finite.begin(), finite.end());
    s.max = *std::max_element(finite.begin(), finite.end());
    s.median = median(finite);
    return s;
}

}  // namespace quorvel::bench
