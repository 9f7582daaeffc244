#pragma once

#include <chrono>

namespace quorvel {

// The server's timers. The defaults are the protocol's; tests shorten them.
struct ServerTiming {
    // A connection that has not said hello this long after it was accepted is cancelled.
    std::chrono::milliseconds admissionTimeout{15'000};
    // After a listener fails, a new one is made this much later.
    std::chrono::milliseconds restartDelay{2'000};
    // After a stream ended, memory is handed back this much later: a stopped streamer
    // lets its encoder go on its own queue a moment after stop().
    std::chrono::milliseconds releaseDelay{2'000};
};

}  // namespace quorvel
