#include "platform/linux/capture/band_workers.h"

#include <sched.h>

#include <algorithm>

namespace quorvel {

BandWorkers::BandWorkers(int threads) {
    const int helpers = std::clamp(threads, 1, maxThreads) - 1;
    helpers_.reserve(std::size_t(helpers));
    for (int i = 0; i < helpers; ++i) helpers_.emplace_back([this, i] { helperLoop(i + 1); });
}

BandWorkers::~BandWorkers() {
    stopping_ = true;
    start_.fetch_add(maxThreads);
    start_.notify_all();
    for (auto& t : helpers_) t.join();
}

int BandWorkers::coresAllowed(int limit) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return std::clamp(CPU_COUNT(&set), 1, std::max(1, limit));
}

void BandWorkers::run(int bands, const std::function<void(int)>& work) {
    bands = std::clamp(bands, 1, threads());
    if (bands > 1) {
        work_ = &work;
        remaining_.store(bands - 1, std::memory_order_relaxed);
        // The release publishes work_ and remaining_ to the helpers.
        const std::uint32_t sequence = start_.load(std::memory_order_relaxed) / maxThreads + 1;
        start_.store(sequence * maxThreads + std::uint32_t(bands), std::memory_order_release);
        start_.notify_all();
    }
    work(0);
    if (bands == 1) return;
    for (int left = remaining_.load(std::memory_order_acquire); left != 0;
         left = remaining_.load(std::memory_order_acquire))
        remaining_.wait(left, std::memory_order_acquire);
}

void BandWorkers::helperLoop(int index) {
    // The value before the first picture (a helper may start after it was stored).
    std::uint32_t seen = 0;
    for (;;) {
        start_.wait(seen, std::memory_order_acquire);
        seen = start_.load(std::memory_order_acquire);
        if (stopping_) return;
        // A picture of fewer bands than threads: this one has nothing to do, and the
        // caller does not wait for it (it may already have started the next picture).
        if (index >= int(seen % maxThreads)) continue;
        (*work_)(index);
        if (remaining_.fetch_sub(1, std::memory_order_acq_rel) == 1) remaining_.notify_one();
    }
}

}  // namespace quorvel
