/*
 * Paints a numbered picture and turns the number read back from a decoded frame into a latency.
 * run() stores a time for each counter it paints, readCounter() samples the blocks and rejects a
 * wrong check, and seen() subtracts the stored time. The mutex guards the stamps and the last
 * counter seen, which drawing and reading share.
 */
#include "bench/glass_to_glass_bench/counter_drawer.h"

#include <algorithm>

#include "bench/support/drawn_window.h"

namespace quorvel::bench {

std::uint32_t withCheck(std::uint32_t counter) {
    counter &= 0xFFF;
    // The 0x5 makes a blank row fail: counter 0 packs to 0x5000, not 0, and 0xFFF packs to 0xAFFF,
    // not all white.
    std::uint32_t check = (counter ^ (counter >> 4) ^ (counter >> 8) ^ 0x5) & 0xF;
    return counter | (check << 12);
}

std::optional<std::uint32_t> counterOf(std::uint32_t word) {
    if (withCheck(word & 0xFFF) != word) return std::nullopt;
    return word & 0xFFF;
}

std::optional<std::uint32_t> readCounter(const std::uint8_t* luma, int stride, int pw, int sw) {
    Blocks blocks(sw);
    double scale = double(pw) / sw;
    std::uint32_t word = 0;
    for (int bit = 0; bit < kBits; ++bit) {
        // Block centres are in screen pixels: on a 1920 wide screen bit 0 lies at 144, so at 72 in
        // a 960 wide picture.
        int x = int(blocks.centreX(bit) * scale), y = int(blocks.centreY() * scale);
        if (luma[y * stride + x] > 128) word |= 1u << bit;
    }
    return counterOf(word);
}

Drawer::Drawer(const std::string& displayName, int width, int height)
    : window_(std::make_unique<DrawnWindow>(displayName, width, height, 0x404040)),
      width_(width),
      height_(height) {
    stamps_.assign(4096, Clock::time_point{});
}

Drawer::~Drawer() = default;

void Drawer::run(int frames, const std::atomic<bool>& stop) {
    {
        std::lock_guard lock(mutex_);
        std::fill(stamps_.begin(), stamps_.end(), Clock::time_point{});
        lastSeen_ = 0;
    }
    Blocks blocks(width_);
    DrawnWindow::at60Hz(stop, [&](long n) {
        if (n > frames) return false;
        std::uint32_t word = withCheck(std::uint32_t(n));
        // A moving bar: the picture changes beyond the counter, as a screen does.
        window_->fill(0, height_ / 2, width_, height_ / 8, 0x404040);
        window_->fill(int((n * 17) % width_), height_ / 2, width_ / 10, height_ / 8, 0xC08040);
        for (int bit = 0; bit < kBits; ++bit)
            window_->fill(blocks.x0 + bit * blocks.size, blocks.y0, blocks.size, blocks.size,
                          (word >> bit) & 1 ? 0xFFFFFF : 0x000000);
        const auto drawn = window_->sync();
        std::lock_guard lock(mutex_);
        stamps_[std::size_t(n)] = drawn;
        return true;
    });
}

std::optional<double> Drawer::seen(std::uint32_t counter, Clock::time_point at) {
    std::lock_guard lock(mutex_);
    // A counter without a stamp leaves lastSeen_ alone, so a later picture of it can still give
    // the sample.
    if (counter == 0 || counter >= stamps_.size() || stamps_[counter] == Clock::time_point{})
        return std::nullopt;
    // Counters must rise: after 9, a repeated 9 or a late 8 gives nothing.
    if (counter <= lastSeen_) return std::nullopt;
    lastSeen_ = counter;
    return std::chrono::duration<double, std::milli>(at - stamps_[counter]).count();
}

std::uint32_t Drawer::lastSeen() {
    std::lock_guard lock(mutex_);
    return lastSeen_;
}

}  // namespace quorvel::bench
