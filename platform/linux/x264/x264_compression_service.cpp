#include "platform/linux/x264/x264_compression_service.h"

#include <sched.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "platform/linux/x264/screen_rate_control.h"

extern "C" {
#include <x264.h>
}

namespace quorvel {
namespace {

ScreenRateControl::Settings rateSettings(const X264CompressionService::Tuning& tuning) {
    ScreenRateControl::Settings settings;
    settings.changeQp = tuning.changeQp;
    settings.goalQp = tuning.goalQp;
    settings.keyframeMinQp = tuning.keyframeMinQp;
    settings.burstSeconds = tuning.burstSeconds;
    return settings;
}

class X264Session final : public CompressionSession {
public:
    X264Session(int width, int height, const X264CompressionService::Tuning& tuning, int threads)
        : width_(width),
          height_(height),
          control_(rateSettings(tuning), std::int64_t(width) * height, 4'000'000) {
        ok_ = x264_param_default_preset(&param_, tuning.preset.c_str(), "zerolatency") == 0;
        param_.i_log_level = X264_LOG_ERROR;
        param_.i_width = width;
        param_.i_height = height;
        param_.i_csp = X264_CSP_NV12;
        param_.i_threads = threads;
        param_.b_sliced_threads = 1;
        param_.i_fps_num = 60;
        param_.i_fps_den = 1;
        // Constant-rate input: with variable-rate input x264 holds every frame back until
        // the next one arrives (it needs the frame's duration), which a screen that sends
        // frames only on change cannot afford. The budget follows wall time outside x264
        // instead (ScreenRateControl), which gives every frame its quantiser, and x264
        // runs without a rate control or VBV of its own: x264's VBV refills per frame
        // encoded, so on a still screen it never refills.
        param_.b_vfr_input = 0;
        param_.i_bframe = 0;
        // Keyframes are placed by the rate control (at its keyframe interval).
        param_.i_keyint_max = X264_KEYINT_MAX_INFINITE;
        param_.b_annexb = 0;
        param_.b_repeat_headers = 0;
        param_.b_aud = 0;
        param_.vui.b_fullrange = 0;
        param_.vui.i_colorprim = 1;  // BT.709
        param_.vui.i_transfer = 1;
        param_.vui.i_colmatrix = 1;
        // Constant-quantiser mode with the quantiser forced on every frame. A rate factor
        // would have x264 build a half-size copy of each frame and estimate its cost
        // first: about 0.7 ms of a 1080p frame on 2 cores (bench/README.md). In this
        // mode x264 keeps forced quantisers within its I/P/B offsets around
        // i_qp_constant; 31 with the largest factors (10) leaves 11-51, every quantiser
        // the rate control asks for.
        param_.rc.i_rc_method = X264_RC_CQP;
        param_.rc.i_qp_constant = 31;
        param_.rc.f_ip_factor = 10;
        param_.rc.f_pb_factor = 10;
        param_.rc.i_aq_mode = X264_AQ_NONE;
        param_.analyse.b_psy = 0;
        // Analysis trimmed below the preset for screen content, measured on scrolling text
        // at 1920x1080 on 2 cores: about a fifth less encoding time at the same PSNR and
        // size. Screens do not fade (no weighted prediction) and move by whole pixels
        // (full-pel motion search); scene-cut detection only turns a changed screen into
        // an I-frame, which a P-frame with intra blocks shows as well. The 8x8 transform
        // stays even where the preset drops it (ultrafast): without it the stream is no
        // longer High profile. CABAC unless the tuning turns it off.
        param_.analyse.b_transform_8x8 = 1;
        param_.analyse.i_weighted_pred = X264_WEIGHTP_NONE;
        param_.analyse.i_subpel_refine = 0;
        param_.i_scenecut_threshold = 0;
        param_.b_cabac = tuning.cabac.value_or(true) ? 1 : 0;
    }

    ~X264Session() override { invalidate(); }

    bool setRealTime(bool) override { return true; }  // zero-latency tuning is always on
    bool setProfileLevel(H264ProfileLevel) override {
        profileHigh_ = true;
        return true;
    }
    bool setAllowFrameReordering(bool allow) override { return !allow; }
    bool setMaxKeyFrameInterval(int frames) override {
        if (encoder_ || frames <= 0) return false;
        control_.setMaxKeyFrameInterval(frames);
        return true;
    }
    bool setExpectedFrameRate(double fps) override {
        if (encoder_ || !(fps > 0) || fps > 1000) return false;
        param_.i_fps_num = std::uint32_t(fps * 1000);
        param_.i_fps_den = 1000;
        return true;
    }
    bool setAverageBitRate(std::int64_t bps) override {
        if (bps <= 0) return false;
        // The budget changes at once: the next frame is planned with it.
        control_.setBitRate(bps);
        return true;
    }

    bool prepareToEncodeFrames() override {
        if (encoder_) return true;
        if (!ok_) return false;
        if (profileHigh_ && x264_param_apply_profile(&param_, "high") != 0) return false;
        encoder_ = x264_encoder_open(&param_);
        if (!encoder_) return false;
        x264_picture_init(&picture_);
        picture_.img.i_csp = X264_CSP_NV12;
        picture_.img.i_plane = 2;
        return true;
    }

    void encodeFrame(const PixelBufferRef& frame, MediaTime time, bool force,
                     OutputHandler handler) override {
        if (!usable(frame)) {
            handler(-1, std::nullopt);
            return;
        }
        const auto plan = control_.planChange(micros(time), force);
        encode(frame, time, plan, handler);
    }

    void refineFrame(const PixelBufferRef& frame, MediaTime time, OutputHandler handler) override {
        if (!usable(frame)) {
            handler(-1, std::nullopt);
            return;
        }
        const auto plan = control_.planRefinement(micros(time));
        encode(frame, time, plan, handler);
    }

    std::optional<std::chrono::microseconds> refinementDelay(MediaTime now) const override {
        const double seconds = now.seconds();
        const std::int64_t at =
            std::isfinite(seconds) ? std::int64_t(std::clamp(seconds, -9e12, 9e12) * 1e6) : lastMicros_;
        const auto delay = control_.refinementDelayMicros(at);
        if (!delay) return std::nullopt;
        return std::chrono::microseconds(*delay);
    }

    void invalidate() override {
        if (encoder_) x264_encoder_close(encoder_);
        encoder_ = nullptr;
    }

private:
    bool usable(const PixelBufferRef& frame) const {
        return encoder_ && frame && frame->width == width_ && frame->height == height_;
    }

    // Microseconds of a presentation time, strictly increasing as x264 requires;
    // undefined times follow the last one.
    std::int64_t micros(MediaTime time) {
        const double seconds = time.seconds();
        std::int64_t at =
            std::isfinite(seconds) ? std::int64_t(std::clamp(seconds, -9e12, 9e12) * 1e6) : lastMicros_ + 1;
        if (at <= lastMicros_) at = lastMicros_ + 1;
        lastMicros_ = at;
        return at;
    }

    void encode(const PixelBufferRef& frame, MediaTime time, const ScreenRateControl::Plan& plan,
                const OutputHandler& handler) {
        using Kind = ScreenRateControl::Kind;
        if (plan.kind == Kind::skip) {
            control_.encoded(plan, 0);
            handler(0, std::nullopt);  // held back; refinementDelay() brings it later
            return;
        }
        picture_.img.plane[0] = const_cast<std::uint8_t*>(frame->luma.data());
        picture_.img.i_stride[0] = frame->lumaStride;
        picture_.img.plane[1] = const_cast<std::uint8_t*>(frame->chroma.data());
        picture_.img.i_stride[1] = frame->chromaStride;
        picture_.i_type = plan.kind == Kind::keyframe ? X264_TYPE_IDR : X264_TYPE_P;
        picture_.i_qpplus1 = plan.qp + 1;
        picture_.i_pts = lastMicros_;

        x264_nal_t* nals = nullptr;
        int count = 0;
        x264_picture_t out;
        const int bytes = x264_encoder_encode(encoder_, &nals, &count, &picture_, &out);
        control_.encoded(plan, bytes > 0 ? std::int64_t(bytes) * 8 : 0);
        if (bytes < 0) {
            handler(-1, std::nullopt);
            return;
        }
        if (bytes == 0) return;  // held back by the encoder (never with zero latency)

        EncodedSample sample;
        sample.presentationTime = time;
        sample.isKeyframe = out.b_keyframe != 0;
        // b_annexb = 0: every NAL unit already starts with its 4-byte big-endian length.
        sample.accessUnit.reserve(std::size_t(bytes));
        for (int i = 0; i < count; ++i) {
            sample.accessUnit.insert(sample.accessUnit.end(), nals[i].p_payload,
                                     nals[i].p_payload + nals[i].i_payload);
        }
        if (sample.isKeyframe) sample.parameterSets = parameterSets();
        handler(0, std::move(sample));
    }

    // SPS and PPS, bare (without their length prefixes).
    std::vector<Data> parameterSets() {
        x264_nal_t* nals = nullptr;
        int count = 0;
        std::vector<Data> sets;
        if (x264_encoder_headers(encoder_, &nals, &count) < 0) return sets;
        for (int type : {NAL_SPS, NAL_PPS}) {
            for (int i = 0; i < count; ++i) {
                if (nals[i].i_type != type || nals[i].i_payload < 4) continue;
                sets.emplace_back(nals[i].p_payload + 4, nals[i].p_payload + nals[i].i_payload);
            }
        }
        return sets;
    }

    int width_, height_;
    ScreenRateControl control_;
    bool ok_ = false;
    bool profileHigh_ = false;
    x264_param_t param_{};
    x264_t* encoder_ = nullptr;
    x264_picture_t picture_{};
    std::int64_t lastMicros_ = INT64_MIN / 2;
};

}  // namespace

int X264CompressionService::allowedCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 4;
    return std::max(1, CPU_COUNT(&set));
}

// Measured with streaming_bench --sweep at 1920x1080 on scrolling text (bench/README.md):
// on 2 cores CABAC costs 2-3 ms of the 60 fps frame time, and ultrafast with the 8x8
// transform kept is a little faster than superfast with CAVLC (p50 capture to packet 9.4
// against 9.7 ms over 10 paired rounds on a quiet machine, faster in 8 of them) at the
// same bits per frame, since the trims above already leave superfast little analysis of
// its own. Ultrafast drops deblocking and the 4x4 intra analysis, which refinement makes
// up for on a still picture. From 3 cores superfast with CABAC fits a 1080p picture.
// Larger pictures (2560x1440, which is also what a 4K screen is scaled to) stay on
// ultrafast with CAVLC: on a 4K screen's scrolling text, scaled and so hard to predict,
// superfast with CABAC took x264 up to 10 ms on 4 cores and capture to packet p99 13.8-17.5
// ms, ultrafast with CAVLC 10.0-12.0 ms at the same bits per frame (4 paired rounds).
X264CompressionService::Tuning X264CompressionService::tuningFor(int cores, std::int64_t pixels) {
    // About 1920x1200; 2560x1080 and up count as large.
    constexpr std::int64_t largestForSuperfast = 2'500'000;
    Tuning tuning;
    const bool superfast = cores >= 3 && pixels <= largestForSuperfast;
    tuning.preset = superfast ? "superfast" : "ultrafast";
    tuning.cabac = superfast;
    tuning.threads = std::clamp(cores, 1, 4);
    return tuning;
}

std::unique_ptr<CompressionSession> X264CompressionService::makeSession(std::int32_t width,
                                                                        std::int32_t height, bool) {
    // 4:2:0 needs even sizes; x264 refuses anything else.
    if (width <= 0 || height <= 0 || width % 2 || height % 2) return nullptr;
    // What the tuning leaves unset is chosen for these cores and this picture.
    Tuning tuning = tuning_;
    const Tuning chosen = tuningFor(allowedCores(), std::int64_t(width) * height);
    if (tuning.preset.empty()) tuning.preset = chosen.preset;
    if (!tuning.cabac) tuning.cabac = chosen.cabac;
    if (tuning.threads <= 0) tuning.threads = chosen.threads;
    auto session = std::make_unique<X264Session>(width, height, tuning, tuning.threads);
    return session;
}

}  // namespace quorvel
