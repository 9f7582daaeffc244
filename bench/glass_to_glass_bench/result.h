#pragma once

// What one run of either side measured, in ms.

#include <cstddef>
#include <string>
#include <vector>

#include "bench/support/statistics.h"

namespace quorvel::bench {

struct Result {
    std::vector<double> samples;
    std::vector<double> inputSamples;  // input to photon (companion only)
    std::vector<double> inputDelays;   // the client's send to the press reaching the window
    // The same three while loadFiles files of 1 GiB go over the same connection (companion only).
    std::vector<double> loadedSamples, loadedInputSamples, loadedInputDelays;
    double fileSeconds = 0;
    // Soak: per interval, the companion's resident memory and the longest gap between frames.
    struct SoakRow {
        int second;
        double rssMB;
        double maxGapMs;
        std::size_t frames;
    };
    std::vector<SoakRow> soak;
    int drawn = 0;
    std::string error;
    double percentile(double p) const { return percentileOf(samples, p); }
    static double percentileOf(const std::vector<double>& s, double p) { return bench::percentile(s, p, 0); }
};

}  // namespace quorvel::bench
