#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/compression_session.h"

namespace quorvel {

// H.264 through libx264, set up for interactive screen streaming: zero-latency
// tuning, no B-frames (Constrained High), 4-byte length-prefixed NAL units, SPS and PPS
// handed out with every keyframe, BT.709 video-range VUI. Adaptive quantisation and
// psychovisual tuning are off: they blur text on flat backgrounds, which is what screens
// mostly show. Rate control follows wall time (ScreenRateControl): the average bit rate
// fills a budget whether frames are sent or not, keyframes are coarse but complete, and
// refinement frames sharpen a still picture up to the goal quantiser, then stop.
// Output is synchronous: the handler runs before encodeFrame returns.
class X264CompressionService final : public CompressionService {
public:
    struct Tuning {
        // x264's preset; empty: chosen for each session by tuningFor() from the cores
        // allowed and the session's picture size.
        std::string preset;
        // 0 picks min(allowedCores(), 4).
        int threads = 0;
        // Entropy coding: CABAC, or CAVLC (faster, about a quarter more bits); unset:
        // chosen with the preset.
        std::optional<bool> cabac;
        // The quantiser changing frames are encoded at while the budget allows it.
        int changeQp = 18;
        // The quantiser refinement frames bring a still picture to (ScreenRateControl's
        // goalQp says why this one).
        int goalQp = 12;
        // Keyframes are no finer than this; refinement does the rest.
        int keyframeMinQp = 30;
        // The budget holds this many seconds of the average bit rate: the most one
        // keyframe may take at once.
        double burstSeconds = 1.5;
    };

    // Preset and entropy coder chosen for each session (tuningFor(allowedCores(), its
    // picture's pixels)).
    X264CompressionService() = default;
    explicit X264CompressionService(Tuning tuning) : tuning_(std::move(tuning)) {}

    std::unique_ptr<CompressionSession> makeSession(std::int32_t width, std::int32_t height,
                                                    bool enableLowLatencyRateControl) override;

    // The measured choice of preset, entropy coder and threads for `cores` cores and a
    // picture of `pixels` pixels (see streaming_bench --sweep and the notes in the .cpp).
    static Tuning tuningFor(int cores, std::int64_t pixels);

    // Cores this process may run on (its affinity mask, not the machine's cores).
    static int allowedCores();

private:
    Tuning tuning_;
};

}  // namespace quorvel
