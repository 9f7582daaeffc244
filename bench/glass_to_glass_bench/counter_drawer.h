#pragma once

// The glass-to-glass bench's picture: a counter stamped 60 times a second as a row of
// large black and white blocks (12 bits and a 4-bit check) with a moving bar, the time of
// each stamp kept once the X server has drawn it; and the reader that finds the counter
// in a decoded luma plane again.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::bench {

class DrawnWindow;

using Clock = std::chrono::steady_clock;

constexpr int kBits = 16;

// 12 bits of counter, 4 bits of check: a misread block gives a wrong check.
std::uint32_t withCheck(std::uint32_t counter);
std::optional<std::uint32_t> counterOf(std::uint32_t word);

// Where block `bit` of the counter lies on a screen `width` wide: a row near the top-left.
struct Blocks {
    int size, x0, y0;
    explicit Blocks(int width)
        : size(width / (kBits + 4)), x0(width / (kBits + 4)), y0(width / (kBits + 4)) {}
    int centreX(int bit) const { return x0 + bit * size + size / 2; }
    int centreY() const { return y0 + size / 2; }
};

// Reads the counter from a grey (luma) plane of a picture `pw` x `ph` of a screen
// `sw` wide.
std::optional<std::uint32_t> readCounter(const std::uint8_t* luma, int stride, int pw, int sw);

// The drawer: a full-screen window stamped with a counter at 60 Hz; stamp times kept.
// run() draws on the caller's thread; seen() may be called from any thread meanwhile.
class Drawer {
public:
    Drawer(const std::string& displayName, int width, int height);
    ~Drawer();
    // Draws counters 1..frames at 60 Hz (returns when done or `stop`).
    void run(int frames, const std::atomic<bool>& stop);
    // The latency of a counter seen now, once per counter.
    std::optional<double> seen(std::uint32_t counter, Clock::time_point at);
    std::uint32_t lastSeen();

private:
    std::unique_ptr<DrawnWindow> window_;
    int width_, height_;
    std::mutex mutex_;
    std::vector<Clock::time_point> stamps_;
    std::uint32_t lastSeen_ = 0;
};

}  // namespace quorvel::bench
