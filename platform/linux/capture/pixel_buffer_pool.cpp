#include "platform/linux/capture/pixel_buffer_pool.h"

#include <algorithm>
#include <atomic>

namespace quorvel {

PixelBufferPool::PixelBufferPool(int capacity) : capacity_(std::size_t(std::max(1, capacity))) {}

std::shared_ptr<PixelBuffer> PixelBufferPool::take(int width, int height) {
    const auto sameSize = [&](const std::shared_ptr<PixelBuffer>& b) {
        return b->width == width && b->height == height;
    };
    std::erase_if(buffers_, [&](const auto& b) { return b.use_count() == 1 && !sameSize(b); });
    for (auto& b : buffers_) {
        if (b.use_count() == 1 && sameSize(b)) {
            // The last other owner let go on another thread; see its reads before writing.
            std::atomic_thread_fence(std::memory_order_acquire);
            return b;
        }
    }
    if (buffers_.size() < capacity_) {
        buffers_.push_back(std::make_shared<PixelBuffer>(width, height));
        return buffers_.back();
    }
    return nullptr;
}

}  // namespace quorvel
