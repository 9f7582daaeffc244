/*
 * Recycles byte buffers so that large allocations can be reused: take hands out a kept buffer or a
 * new one, and give returns it. One mutex guards the kept list, while allocating and freeing
 * buffers happen outside it.
 */
#include "kit/wire/buffer_pool.h"

#include <utility>

namespace quorvel {

BufferPool::BufferPool(std::size_t maxBuffers, std::size_t minCapacity, std::size_t maxCapacity)
    : maxBuffers_(maxBuffers), minCapacity_(minCapacity), maxCapacity_(maxCapacity) {}

BufferPool& BufferPool::payloads() {
    // 16 chunks of 256 KiB (4 MiB) cover a sender's window with room to spare.
    static BufferPool pool(16, 128 * 1024, 1024 * 1024);
    return pool;
}

Data BufferPool::take(std::size_t capacity) {
    Data buffer;
    {
        std::lock_guard lock(mutex_);
        for (auto it = kept_.begin(); it != kept_.end(); ++it) {
            // First fit, not best fit: a request for 200 KiB may take a 1 MiB buffer.
            if (it->capacity() < capacity) continue;
            buffer = std::move(*it);
            kept_.erase(it);
            break;
        }
    }
    buffer.reserve(capacity);
    return buffer;
}

void BufferPool::give(Data&& buffer) {
    // Moving first empties the caller's buffer even when the pool then rejects it.
    Data taken = std::move(buffer);
    const std::size_t capacity = taken.capacity();
    if (capacity < minCapacity_ || capacity > maxCapacity_) return;
    taken.clear();
    std::lock_guard lock(mutex_);
    if (kept_.size() < maxBuffers_) kept_.push_back(std::move(taken));
}

void BufferPool::clear() {
    // Declared outside the locked block, so the buffers are freed after the mutex is released.
    std::vector<Data> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(kept_);
    }
}

std::size_t BufferPool::kept() const {
    std::lock_guard lock(mutex_);
    return kept_.size();
}

}  // namespace quorvel
