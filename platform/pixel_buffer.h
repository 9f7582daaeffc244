#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace quorvel {

// One captured picture in bi-planar 4:2:0 Y'CbCr, 8 bits, video range ("420v", NV12):
// a luma plane and an interleaved CbCr plane at half resolution. Even width and height.
struct PixelBuffer {
    static constexpr std::uint32_t format420v = 0x34323076;

    int width = 0;
    int height = 0;
    int lumaStride = 0;
    int chromaStride = 0;
    std::vector<std::uint8_t> luma;    // height rows of lumaStride bytes
    std::vector<std::uint8_t> chroma;  // height / 2 rows of chromaStride bytes

    PixelBuffer() = default;
    PixelBuffer(int w, int h)
        : width(w), height(h), lumaStride(w), chromaStride(w),
          luma(std::size_t(w) * std::size_t(h)), chroma(std::size_t(w) * std::size_t(h / 2)) {}
};

using PixelBufferRef = std::shared_ptr<const PixelBuffer>;

}  // namespace quorvel
