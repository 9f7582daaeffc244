#pragma once

#include <string>

#include "platform/compression_session.h"

namespace quorvel {

// H.264 through libx264, set up for interactive screen streaming: zero-latency
// tuning, no B-frames (Constrained High), the average bit rate as the VBV's peak rate
// over a constant rate factor (see Tuning), 4-byte
// length-prefixed NAL units, SPS and PPS handed out with every keyframe, BT.709
// video-range VUI. Adaptive quantisation and psychovisual tuning are off: they blur
// text on flat backgrounds, which is what screens mostly show. Output is synchronous: the handler runs before
// encodeFrame returns.
class X264CompressionService final : public CompressionService {
public:
    struct Tuning {
        std::string preset = "superfast";
        // 0 picks min(cores this process may run on, 4).
        int threads = 0;
        // VBV buffer in seconds of the average bit rate (the peak rate is the average):
        // room for one sharp keyframe of text-heavy screen content, while delta frames
        // stay at the average rate.
        double vbvSeconds = 0.5;
        // The quality frames are encoded at while the VBV allows it.
        double rateFactor = 20;
    };

    X264CompressionService() = default;
    explicit X264CompressionService(Tuning tuning) : tuning_(std::move(tuning)) {}

    std::unique_ptr<CompressionSession> makeSession(std::int32_t width, std::int32_t height,
                                                    bool enableLowLatencyRateControl) override;

    // The thread count a session uses with `tuning.threads` == 0.
    static int defaultThreads();

private:
    Tuning tuning_;
};

}  // namespace quorvel
