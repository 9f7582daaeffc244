#pragma once

#include <memory>
#include <vector>

#include "platform/pixel_buffer.h"

namespace quorvel {

// The NV12 buffers a capture stream fills, reused once every consumer has let go of
// them, so a running stream allocates no picture memory. At most `capacity` buffers
// exist; used only by the capture thread.
class PixelBufferPool {
public:
    explicit PixelBufferPool(int capacity);

    // A buffer of this size that nobody else holds, or null when `capacity` buffers are
    // all still in flight (the frame then waits). Free buffers of another size (from
    // before the display changed its size) are dropped.
    std::shared_ptr<PixelBuffer> take(int width, int height);

    std::size_t size() const { return buffers_.size(); }

private:
    std::size_t capacity_;
    std::vector<std::shared_ptr<PixelBuffer>> buffers_;
};

}  // namespace quorvel
