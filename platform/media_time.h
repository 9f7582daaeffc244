#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace quorvel {

// A rational presentation time: value / timescale seconds, with flags and an epoch.
// Capture stamps frames on the host clock (microseconds, timescale 1,000,000).
struct MediaTime {
    std::int64_t value = 0;
    std::int32_t timescale = 0;
    std::uint32_t flags = 0;
    std::int64_t epoch = 0;

    static constexpr std::uint32_t valid = 1u << 0;

    static MediaTime micros(std::uint64_t us) {
        return {static_cast<std::int64_t>(us), 1'000'000, valid, 0};
    }
    static MediaTime invalid() { return {}; }

    // value / timescale; NaN when the time is not valid or has no timescale.
    double seconds() const {
        if (!(flags & valid) || timescale == 0) return std::numeric_limits<double>::quiet_NaN();
        return static_cast<double>(value) / static_cast<double>(timescale);
    }

    bool operator==(const MediaTime&) const = default;
};

}  // namespace quorvel
