#pragma once

#include <cstdint>
#include <optional>

namespace quorvel {

// Rate control for a screen that is encoded only when it changes, on a budget that
// follows wall time rather than frame count.
//
// The budget is a bucket of bits that fills at the average bit rate while time passes,
// whether frames are sent or not, up to `burstSeconds` of that rate. Changing frames
// are encoded at a quantiser (never finer than `changeQp`, and after a keyframe starting
// from the keyframe's) that follows their measured size towards a per-frame share of the
// rate (twice it with a full bucket, none with an empty one), and not at all while the
// bucket is in debt (a congested link gets fewer, smaller frames). Every frame's quantiser is chosen here, so
// the encoder needs no rate control of its own. A keyframe takes what it needs for a coarse but complete
// picture, at most what the bucket holds and `keyframeShare` of its capacity (at least a
// quarter of it: a keyframe cannot wait). Once the screen stops changing, the same picture is encoded
// again as refinement frames at finer fixed quantisers, each as fine as the bucket
// allows, until the picture reaches `goalQp` (below `changeQp` only once the screen has
// rested a little longer); then nothing more is sent until the screen changes.
//
// Times are microseconds on one monotonic clock (the frames' presentation times).
// Pure state: the owner calls it on one thread.
class ScreenRateControl {
public:
    struct Settings {
        // The finest quantiser of changing frames.
        int changeQp = 18;
        // The frame rate changing frames are expected at.
        double frameRate = 60;
        // The quantiser refinement stops at, finer than changing frames: a still picture
        // is worth its bytes once. Measured at 1080p against the X server's picture
        // (streaming_bench --picture): a page of 6x13 text reaches Y PSNR 43.7 dB at 18,
        // 47.6 at 14, 50.1 at 12 (500 ms after connecting, 1.53 MB in all against 1.20 MB
        // at 18) and no more at 10, which takes longer to get there.
        int goalQp = 12;
        // Keyframes are no finer than this: fine text comes cheaper and sooner from
        // refinement frames on top of a coarser keyframe than from a fine keyframe.
        int keyframeMinQp = 30;
        // The most of the bucket's capacity a keyframe may take: a smaller keyframe is
        // encoded (and decoded) sooner, and refinement follows at once.
        double keyframeShare = 0.5;
        // Capacity of the bucket in seconds of the average rate.
        double burstSeconds = 1.5;
        // Quiet time after a change before the first refinement frame.
        double refineAfterSeconds = 0.05;
        // Quiet time after a change before refinement goes finer than changeQp: a pause
        // within a burst of changes (a stutter in scrolling, typing) only brings the
        // picture to the changes' quantiser, and the dearer frames below it wait until the
        // screen rests. Spending them in such a pause put the budget in debt and held the
        // next changes back.
        double fineRefineAfterSeconds = 0.25;
        // Shortest gap between two frames the control asks for itself.
        double minGapSeconds = 1.0 / 60;
        // Frames between keyframes at most.
        int maxKeyFrameInterval = 600;
    };

    enum class Kind { skip, change, keyframe, refinement };
    struct Plan {
        Kind kind = Kind::skip;
        int qp = 0;  // the frame's quantiser
    };

    static constexpr int maxQp = 51;

    ScreenRateControl(Settings settings, std::int64_t pixels, std::int64_t bitsPerSecond);

    void setBitRate(std::int64_t bitsPerSecond);
    void setMaxKeyFrameInterval(int frames) { settings_.maxKeyFrameInterval = frames; }

    // A changed picture at `micros`; `forceKeyframe` when a keyframe was asked for.
    Plan planChange(std::int64_t micros, bool forceKeyframe);
    // The unchanged picture again at `micros`, when refinementDelay() said so.
    Plan planRefinement(std::int64_t micros);
    // What the planned frame cost once encoded (`bits` 0 for a skipped or failed frame).
    void encoded(const Plan& plan, std::int64_t bits);

    // How long after `micros` the picture should be encoded again: a held-back change,
    // or a refinement; none when the picture the phone holds is at the goal.
    std::optional<std::int64_t> refinementDelayMicros(std::int64_t micros) const;

    // For tests and benchmarks.
    double levelBits() const { return level_; }
    double capacityBits() const { return rate_ * settings_.burstSeconds; }
    int pictureQp() const { return pictureQp_; }
    bool pending() const { return pending_; }

private:
    void refill(std::int64_t micros);
    double levelAt(std::int64_t micros) const;
    double keyframeBits(int qp) const;
    double refinementBits(int fromQp, int toQp) const;
    int keyframeQpFor(double bits) const;
    Plan changePlan();
    // The finest quantiser refinement may reach at `micros`.
    int refinementFloor(std::int64_t micros) const;

    Settings settings_;
    double rate_;   // bits per second
    double level_;  // bits in the bucket; negative is debt
    std::int64_t lastMicros_ = 0;
    bool clockStarted_ = false;
    std::int64_t lastFrameMicros_ = 0;
    std::int64_t lastChangeMicros_ = 0;
    // Keyframe size model: bits = complexity * 2^(-qp / qpHalving).
    double keyframeComplexity_;
    // Measured refinement cost over the model's.
    double refineScale_ = 1.0;
    double lastPrediction_ = 0;
    // Quantiser of the next changing frame (fractional: the size feedback moves it in
    // small steps), and the size the last one aimed at.
    double changeQp_;
    double changeTarget_ = 0;
    // The coarsest quantiser on the picture the phone holds (0 before the first frame).
    int pictureQp_ = 0;
    // The whole picture is at pictureQp_ (after a keyframe), or only what changed since
    // the picture was last at the goal, which cost changedBits_.
    bool coarseEverywhere_ = false;
    double changedBits_ = 0;
    // A change was held back for lack of budget and is still to be sent.
    bool pending_ = false;
    bool keyframeDue_ = true;
    int framesSinceKeyframe_ = 0;
};

}  // namespace quorvel
