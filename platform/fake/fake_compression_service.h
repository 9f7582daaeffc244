#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/compression_session.h"

namespace quorvel {

// An H.264 service that records what the logic asks of it. Each submitted frame is
// answered at once with a sample: a keyframe (with an SPS and a PPS) when forced, else a
// delta frame. Refinements, when asked for, are answered with delta frames.
class FakeCompressionService final : public CompressionService {
public:
    struct Frame {
        int width = 0, height = 0;
        MediaTime presentationTime;
        bool forced = false;
        bool refinement = false;  // submitted through refineFrame()
    };
    struct SessionRecord {
        std::int32_t width = 0, height = 0;
        bool lowLatency = false;
        bool realTime = false, allowFrameReordering = true, prepared = false, invalidated = false;
        int maxKeyFrameInterval = 0;
        double expectedFrameRate = 0;
        std::vector<std::int64_t> averageBitRates;  // every value set, in order
        std::vector<Frame> frames;
    };

    bool failCreation = false;
    // The next this many sessions cannot be opened (prepareToEncodeFrames() fails) and
    // then fail every frame, as a real encoder would.
    int failPrepare = 0;
    int outputStatus = 0;
    // After each submitted frame a session asks for this many refinements of it, each
    // `refinementDelay` after the last frame.
    int refinementsPerPicture = 0;
    std::chrono::microseconds refinementDelay{1000};

    std::unique_ptr<CompressionSession> makeSession(std::int32_t width, std::int32_t height,
                                                    bool enableLowLatencyRateControl) override;

    // Copies of the records, oldest session first.
    std::vector<SessionRecord> sessions() const;

private:
    friend class FakeCompressionSession;
    mutable std::mutex lock_;
    std::vector<std::shared_ptr<SessionRecord>> records_;
};

}  // namespace quorvel
