#pragma once

#include "platform/media_time.h"
#include "platform/pixel_buffer.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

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

// The stream description of an audio sample buffer.
struct AudioStreamDescription {
    static constexpr std::uint32_t formatLinearPCM = 0x6C70636D;  // "lpcm"
    static constexpr std::uint32_t flagIsFloat = 1u << 0;
    static constexpr std::uint32_t flagIsNonInterleaved = 1u << 5;

    double sampleRate = 0;
    std::uint32_t formatID = 0;
    std::uint32_t formatFlags = 0;
    std::uint32_t channelsPerFrame = 0;
};

// One buffer of an audio buffer list: a data pointer (may be null) and its size.
struct AudioBuffer {
    const void* data = nullptr;
    std::size_t byteSize = 0;
};

// One audio sample buffer. `storage` owns the bytes the buffers point into.
struct AudioSample {
    bool isValid = true;
    std::optional<AudioStreamDescription> format;  // missing when there is no format description
    std::int64_t sampleCount = 0;                  // frames
    std::optional<std::vector<AudioBuffer>> bufferList;  // missing when it cannot be obtained
    std::shared_ptr<const void> storage;
};

}  // namespace quorvel
