#pragma once

// What the streaming bench's files share: its clock, and waiting by the clock.

#include <chrono>
#include <thread>

namespace quorvel::bench {

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

inline void sleepFor(double s) {
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

}  // namespace quorvel::bench
