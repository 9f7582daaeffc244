#pragma once

#include "platform/compression_session.h"

#include <string>

namespace quorvel {

// H.264 through libx264, set up for interactive screen streaming: zero-latency
// tuning, no B-frames (Constrained High), average bit rate with a short VBV, 4-byte
// length-prefixed NAL units, SPS and PPS handed out with every keyframe, BT.709
// video-range VUI. Output is synchronous: the handler runs before encodeFrame returns.
class X264CompressionService final : public CompressionService {
public:
    struct Tuning {
        std::string preset = "superfast";
        // 0 picks min(cores this process may run on, 4).
        int threads = 0;
        // VBV buffer in seconds of the average bit rate.
        double vbvSeconds = 0.25;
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
