#pragma once

// The parent's side of a measuring child: starts this program again pinned to `cores`
// on `display`, moves or pauses the page as it asks, and reads its figures.

#include <cmath>
#include <string>

#include "bench/streaming_bench/text_page.h"

namespace quorvel::bench {

// Runs the child `args`, moving or pausing `content` (when there is one) as it asks;
// returns its last line that starts with `prefix`.
std::string runChild(const std::string& self, const std::string& display, const std::string& cores,
                     const std::string& args, const char* prefix, TextPage* content);

// The value of `name=` in a child's line; NaN when it is missing.
double field(const std::string& line, const std::string& name);

struct Ours {
    double fps = NAN, p50 = NAN, p99 = NAN, cpuPerFrame = NAN, still = NAN, encode = NAN, bitsPerFrame = NAN,
           stillBytes = NAN;
};

// One latency run of the measured side (measureLatency in a child).
Ours runOurs(const std::string& self, const std::string& display, const std::string& cores,
             const std::string& preset, int threads, int cabac, double measureSeconds, TextPage& content,
             bool still = true);

}  // namespace quorvel::bench
