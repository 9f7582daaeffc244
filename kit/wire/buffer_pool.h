#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "kit/wire/bytes.h"

namespace quorvel {

// Buffers of large message payloads (file chunks) handed back for reuse. A process that
// maps each large block on its own pays a mapping, page faults and an unmapping (with
// its TLB shootdown on every core) per chunk; reusing a few buffers skips all three.
// Holds at most `maxBuffers` buffers, each of a capacity from `minCapacity` to
// `maxCapacity`; anything else handed back is freed at once. Any thread.
class BufferPool {
public:
    BufferPool(std::size_t maxBuffers, std::size_t minCapacity, std::size_t maxCapacity);

    // The pool of received payloads: the frame reader takes from it, and whoever is done
    // with a payload it has no further use for may give it back.
    static BufferPool& payloads();

    // An empty buffer with room for at least `capacity` bytes: a kept one when one is
    // large enough, else a new one.
    Data take(std::size_t capacity);
    // Keeps `buffer` (emptied) for a later take, if it fits the pool; frees it otherwise.
    void give(Data&& buffer);
    // Frees every kept buffer (when a transfer ends, so an idle process holds none).
    void clear();

    std::size_t minCapacity() const { return minCapacity_; }
    std::size_t maxCapacity() const { return maxCapacity_; }
    std::size_t kept() const;

private:
    const std::size_t maxBuffers_, minCapacity_, maxCapacity_;
    mutable std::mutex mutex_;
    std::vector<Data> kept_;  // guarded by mutex_
};

}  // namespace quorvel
