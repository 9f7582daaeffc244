#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace quorvel {

// A small fixed set of threads that run the bands of one picture's work at once: the
// caller runs band 0 itself and `threads() - 1` helper threads the others, and run()
// returns when every band is done. The helpers sleep between pictures (a futex wait, no
// spinning), so an idle capture costs nothing.
//
// One caller at a time (the capture thread that owns it); `work` must not throw and may
// run on any of the threads, each band exactly once.
class BandWorkers {
public:
    // `threads` (1 to 16) counts the caller: 1 runs everything on the caller.
    explicit BandWorkers(int threads);
    ~BandWorkers();
    BandWorkers(const BandWorkers&) = delete;
    BandWorkers& operator=(const BandWorkers&) = delete;

    // How many threads this process may use for it: the cores of its affinity mask, at
    // most `limit`.
    static int coresAllowed(int limit);

    int threads() const { return int(helpers_.size()) + 1; }

    // Runs work(0) .. work(bands - 1), `bands` at most threads(), and waits for all.
    void run(int bands, const std::function<void(int band)>& work);

private:
    void helperLoop(int index);

    std::vector<std::thread> helpers_;
    static constexpr int maxThreads = 16;

    const std::function<void(int)>* work_ = nullptr;  // written before each start_ store
    // A new value starts a picture: a sequence number times maxThreads plus its band
    // count, one word so a helper that wakes late never pairs one picture's count with
    // another's sequence.
    std::atomic<std::uint32_t> start_{0};
    std::atomic<int> remaining_{0};  // helper bands of the current picture not done
    std::atomic<bool> stopping_{false};
};

}  // namespace quorvel
