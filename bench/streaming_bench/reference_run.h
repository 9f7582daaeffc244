#pragma once

// The reference: ffmpeg -f x11grab -> libx264 with the same preset, tuning, threads and
// x264 options as ours, CRF capped by a VBV at our bit rate, on the same page.

#include <cmath>
#include <cstdint>
#include <string>

#include "bench/streaming_bench/text_page.h"
#include "bench/streaming_bench/true_screen.h"

namespace quorvel::bench {

// The reference's rate control: ffmpeg has no budget on wall time, so x264's own rate
// factor capped by a VBV at our bit rate; 20 gives about our bits per frame.
constexpr int referenceRateFactor = 20;
// The fixed-quantiser reference encodes at our changing frames' quantiser.
constexpr int referenceQuantiser = 18;

struct Reference {
    double fps = NAN, cpuPerFrame = NAN, bitsPerFrame = NAN;
};

// Frames per second, CPU per frame and bits per frame of `measureSeconds` of the moving
// page, on `cores` (a taskset list) with `threads` encoder threads; `bitrate` 0 for the
// fixed-quantiser reference.
Reference runReference(const std::string& display, const std::string& cores, int w, int h, int threads,
                       std::int64_t bitrate, double measureSeconds, TextPage& content);

struct ReferenceQuality {
    PicturePsnr connect{NAN, NAN}, settled{NAN, NAN};  // against the X server's picture
    double moving = NAN;                               // Y, each frame against its own input
};

// ffmpeg on the same page, converting with the same BT.709 video-range matrix: the
// picture 500 ms and 2 s after it starts on the still page against `screen` (it sends
// all 60 frames a second, so it has no refinement to wait for), and the median while the
// page scrolls, each frame against its own input.
ReferenceQuality runReferenceQuality(const std::string& display, const std::string& cores, int w, int h,
                                     int threads, std::int64_t bitrate, TextPage& content,
                                     const ScreenPicture& screen);

}  // namespace quorvel::bench
