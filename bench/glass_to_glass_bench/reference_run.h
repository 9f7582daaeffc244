#pragma once

// The reference peers on the same screen, read the same way as the companion's: a
// grabber and encoder pinned to the measured cores sends to a receiver that decodes to
// grey frames on a pipe; the first frame showing a counter gives one sample.

#include <filesystem>
#include <string>

#include "bench/glass_to_glass_bench/result.h"

namespace quorvel::bench {

enum class Peer {
    // ximagesrc use-damage=false -> videoconvert -> x264enc -> RTP over TCP ->
    // avdec_h264: GStreamer's own pipeline for this.
    gstreamer,
    // ffmpeg -f x11grab -> libx264 -> MPEG-TS over TCP -> an ffmpeg reader without
    // probing or buffering.
    ffmpeg,
};

const char* nameOf(Peer peer);

// Where a run's processes go: the grabbing and encoding side on `measured`, its encoder
// with `cores` threads; the receiving side on `others` (both taskset lists).
struct Pinning {
    std::string measured, others;
    int cores = 2;
};

// Both peers encode with the companion's x264 settings for `pinning.cores` (preset,
// entropy coder, slice threads, no B-frames, no weighted prediction, full-pel motion
// search, no scene cuts, psychovisual tuning and adaptive quantisation off) at a fixed
// quantiser of 20.
Result measurePeer(Peer peer, const std::string& displayName, int width, int height, const Pinning& pinning,
                   int frames, const std::filesystem::path& dir);

}  // namespace quorvel::bench
