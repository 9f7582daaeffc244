#pragma once

#include <cstdint>
#include <optional>

#include "platform/media_time.h"
#include "platform/pixel_buffer.h"

namespace quorvel {

// Per-frame status a capture stream reports; only `complete` frames carry a new picture.
enum class FrameStatus : std::int64_t {
    complete = 0,
    idle = 1,
    blank = 2,
    suspended = 3,
    started = 4,
    stopped = 5,
};

// One screen sample as the capture stream delivers it.
struct VideoSample {
    bool isValid = true;
    std::optional<std::int64_t> frameStatus;  // the raw status entry; missing when absent
    PixelBufferRef imageBuffer;               // null when the sample carries no picture
    MediaTime presentationTime;
};

}  // namespace quorvel
