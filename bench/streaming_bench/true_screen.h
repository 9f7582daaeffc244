#pragma once

// The reference of the picture figures: what the X server holds (XGetImage of the root
// window, which leaves the pointer out), as luma in BT.709 video range, the matrix the
// stream announces, and as RGB; and the pictures a decoder holds, compared with it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct AVFrame;

namespace quorvel::bench {

// A 4:2:0 picture: luma `width` x `height`, Cb and Cr at half width and height.
struct Yuv420 {
    int width = 0, height = 0;
    std::vector<std::uint8_t> y, u, v;
    bool empty() const { return y.empty(); }
    // From a decoded frame (planar YUV 4:2:0 or NV12); empty for another format.
    static Yuv420 of(const AVFrame& frame);
    // From NV12 bytes of `width` x `height`.
    static Yuv420 ofNv12(const std::uint8_t* nv12, int width, int height);
};

struct ScreenPicture {
    int width = 0, height = 0;
    std::vector<std::uint8_t> luma;  // BT.709 video range (16-235), rounded
    std::vector<std::uint8_t> rgb;   // 3 bytes a pixel
    // Where the pointer's image lies (the stream shows it, the X server's picture does
    // not): left out of the comparison.
    int pointerX = 0, pointerY = 0, pointerWidth = 0, pointerHeight = 0;
};

// The X server's picture of the screen of `display` ("" for $DISPLAY); none when it
// cannot be read (no display, not 24-bit TrueColor).
std::optional<ScreenPicture> grabScreen(const std::string& display);

struct PicturePsnr {
    double luma = 0, rgb = 0;  // dB; 99 when identical
};

// `held` against the screen outside the pointer's rectangle: its luma, and its RGB
// (BT.709 video range back to RGB, each chroma sample over its 2x2 block, as it was
// averaged from). NaN when the sizes differ.
PicturePsnr compare(const Yuv420& held, const ScreenPicture& screen);

// Moves the pointer to the screen's bottom-right pixel, where the picture shows at most a
// pixel of it (the pointer drawn into the stream is not in the X server's picture).
void parkPointer(const std::string& display);

}  // namespace quorvel::bench
