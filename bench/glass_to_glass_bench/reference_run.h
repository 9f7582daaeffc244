#pragma once

// The reference side on the same screen, read the same way as the companion's.

#include <filesystem>
#include <string>

#include "bench/glass_to_glass_bench/result.h"

namespace quorvel::bench {

// `ffmpeg -f x11grab` -> libx264 with the companion's settings -> MPEG-TS over TCP
// loopback -> an ffmpeg reader decoding to grey frames on a pipe. The grabber runs on
// `cores` (a taskset list) with `threads` encoder threads.
Result measureFfmpeg(const std::string& displayName, int width, int height, const std::string& cores,
                     int threads, int frames, const std::filesystem::path& dir);

}  // namespace quorvel::bench
