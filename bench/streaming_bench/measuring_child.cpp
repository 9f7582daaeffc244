/*
 * Streams the X11 screen through x264 sessions and measures the result, as the child of a process
 * that moves or stops the screen content. A probe sits between the streamer and the sessions, so
 * each encode call and its output pass through it and update counters under one lock. One
 * measurement reports latency, rate and CPU use; the other decodes the stream and compares the
 * held picture with the screen. They talk to the parent over stdout and stdin: a word asks for
 * movement or a pause, a line in reply lets the run go on, and a single line of figures ends it.
 */
#include "bench/streaming_bench/measuring_child.h"

#include <sys/resource.h>

extern "C" {
#include <libavutil/frame.h>
}

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Quorvel_Companion/streaming/screen_streamer.h"
#include "bench/streaming_bench/common.h"
#include "bench/streaming_bench/luma_psnr.h"
#include "bench/streaming_bench/true_screen.h"
#include "bench/support/process_usage.h"
#include "bench/support/statistics.h"
#include "platform/linux/x11/x11_screen_capture.h"
#include "platform/linux/x264/x264_compression_service.h"
#include "tools/quorvel/h264_decoder.h"

namespace quorvel::bench {
namespace {

// Wraps the real sessions: times each call, counts what the still screen costs, and (for
// the quality run) decodes every packet as a phone would and keeps the newest picture.
class Probe final : public CompressionService {
public:
    explicit Probe(std::shared_ptr<CompressionService> inner, bool decode) : inner_(std::move(inner)) {
        // The decoder exists only when asked for; the output handler tests for it, so a latency
        // run spends no time decoding.
        if (decode) decoder_.emplace(2);
    }
    std::unique_ptr<CompressionSession> makeSession(std::int32_t w, std::int32_t h, bool low) override {
        // A null session from the inner service is passed on as null, so the streamer sees the
        // same failure it would see without the probe.
        auto s = inner_->makeSession(w, h, low);
        return s ? std::make_unique<Session>(std::move(s), *this) : nullptr;
    }

    // Guards the mutable figures below, which output handlers write while the measuring functions
    // read them. It is not recursive, so it must not be held across a call that may run a handler.
    std::mutex lock;
    std::vector<double> encodeTimes;  // ms per changed frame
    // The byte count covers access units only, not parameter sets. Frames include refinements, so
    // changed frames are the difference: 130 frames with 10 refinements means 120 changes.
    std::int64_t bytes = 0, frames = 0, refinements = 0;
    // A default time point means "not yet"; the first packet and first picture are each stamped
    // once, when that value is still found.
    Clock::time_point lastChange{}, firstPacket{}, firstPicture{};
    const Clock::time_point born = Clock::now();
    Yuv420 held;                     // the newest decoded picture
    std::vector<double> changePsnr;  // per decoded changed frame, against its own input
    bool keepChangePsnr = false;

    // What the decoder holds against the X server's picture of the screen now (which
    // must be still).
    PicturePsnr heldPsnr() {
        const auto screen = grabScreen("");
        if (!screen) return {NAN, NAN};
        return heldPsnr(*screen);
    }
    PicturePsnr heldPsnr(const ScreenPicture& screen) {
        // Copying under the lock and comparing afterwards keeps the slow comparison from holding
        // up the encoder's output handlers, which need the same lock.
        Yuv420 copy;
        {
            std::lock_guard g(lock);
            copy = held;
        }
        return compare(copy, screen);
    }

private:
    class Session final : public CompressionSession {
    public:
        // Holds the probe by reference, so the probe must outlive each session it makes.
        Session(std::unique_ptr<CompressionSession> s, Probe& p) : s_(std::move(s)), p_(p) {}
        bool setRealTime(bool v) override { return s_->setRealTime(v); }
        bool setProfileLevel(H264ProfileLevel v) override { return s_->setProfileLevel(v); }
        bool setAllowFrameReordering(bool v) override { return s_->setAllowFrameReordering(v); }
        bool setMaxKeyFrameInterval(int v) override { return s_->setMaxKeyFrameInterval(v); }
        bool setExpectedFrameRate(double v) override { return s_->setExpectedFrameRate(v); }
        bool setAverageBitRate(std::int64_t v) override { return s_->setAverageBitRate(v); }
        bool prepareToEncodeFrames() override { return s_->prepareToEncodeFrames(); }
        void invalidate() override { s_->invalidate(); }
        std::optional<std::chrono::microseconds> refinementDelay(MediaTime now) const override {
            return s_->refinementDelay(now);
        }
        void encodeFrame(const PixelBufferRef& f, MediaTime t, bool k, OutputHandler h) override {
            {
                // Stamped before encoding starts and released at once: the output handler takes
                // this lock too, and would deadlock if it ran inside the encode call below.
                std::lock_guard g(p_.lock);
                p_.lastChange = Clock::now();
            }
            // Started after the lock is released, so waiting for it is not counted. If the output
            // handler runs within the call, its work, decoding included, is part of the time.
            const auto t0 = Clock::now();
            if (std::getenv("STREAMING_BENCH_TRACE"))
                std::fprintf(stderr, "%8.1f ms encodeFrame\n", seconds(t0 - p_.born) * 1000);
            s_->encodeFrame(f, t, k, wrap(std::move(h), f, true));
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            if (std::getenv("STREAMING_BENCH_TRACE")) std::fprintf(stderr, "   took %.1f ms\n", ms);
            std::lock_guard g(p_.lock);
            p_.encodeTimes.push_back(ms);
        }
        // Refinements leave the encode times and the last change alone, so those describe changed
        // content only.
        void refineFrame(const PixelBufferRef& f, MediaTime t, OutputHandler h) override {
            s_->refineFrame(f, t, wrap(std::move(h), f, false));
        }

    private:
        // Puts the bookkeeping in front of the streamer's own handler. The returned handler
        // captures this session and a reference to the source picture, so the session must still
        // exist when it runs, and the picture can still be compared then.
        OutputHandler wrap(OutputHandler h, const PixelBufferRef& f, bool change) {
            return [this, h = std::move(h), f, change](int status, std::optional<EncodedSample> sample) {
                // Failed or empty results are not counted, but they still reach the streamer's
                // handler below.
                if (status == 0 && sample) {
                    std::lock_guard g(p_.lock);
                    p_.bytes += std::int64_t(sample->accessUnit.size());
                    p_.frames++;
                    if (!change) p_.refinements++;
                    if (p_.firstPacket == Clock::time_point{}) p_.firstPacket = Clock::now();
                    const auto d0 = Clock::now();
                    // Runs before the sample is moved on to the streamer, and under the lock that
                    // the decode step expects.
                    if (p_.decoder_) decode(*sample, *f, change);
                    if (std::getenv("STREAMING_BENCH_TRACE"))
                        std::fprintf(stderr, "   decode %.1f ms\n", seconds(Clock::now() - d0) * 1000);
                    if (std::getenv("STREAMING_BENCH_TRACE")) {
                        std::fprintf(stderr, "%8.1f ms %s%s %7zu bytes\n",
                                     seconds(Clock::now() - p_.born) * 1000, change ? "change" : "refine",
                                     sample->isKeyframe ? " key" : "", sample->accessUnit.size());
                    }
                }
                // Called after the lock's scope has ended, so the streamer's work neither blocks
                // readers of the figures nor deadlocks if it comes back to the probe.
                h(status, std::move(sample));
            };
        }
        // Under p_.lock.
        void decode(const EncodedSample& sample, const PixelBuffer& source, bool change) {
            VideoPacket packet;
            packet.isKeyframe = sample.isKeyframe;
            packet.parameterSets = sample.parameterSets;
            packet.payload = sample.accessUnit;
            auto picture = p_.decoder_->decode(packet);
            // When a packet yields no picture, the previous one stays held, as it would on a
            // viewer's display.
            if (!picture) return;
            const AVFrame* frame = picture->frame();
            if (p_.firstPicture == Clock::time_point{}) p_.firstPicture = Clock::now();
            p_.held = Yuv420::of(*frame);
            // Only changed frames are scored here, each against the very picture it was encoded
            // from, so the score holds even while the screen has already moved on.
            if (change && p_.keepChangePsnr) {
                p_.changePsnr.push_back(psnr(p_.held.y.data(), p_.held.width, source.luma.data(),
                                             source.lumaStride, source.width, source.height));
            }
        }
        std::unique_ptr<CompressionSession> s_;
        Probe& p_;
    };
    std::shared_ptr<CompressionService> inner_;
    std::optional<H264Decoder> decoder_;
};

// STREAMING_BENCH_GOAL_QP=N tries another quantiser for the refined still picture.
X264CompressionService::Tuning tuningFrom(const std::string& preset, int threads, int cabac) {
    // Unset fields are chosen for each session, as the companion's own are.
    X264CompressionService::Tuning tuning;
    // Text that is not a number becomes 0 here, which is then set as the goal rather than ignored.
    if (const char* goal = std::getenv("STREAMING_BENCH_GOAL_QP")) tuning.goalQp = std::atoi(goal);
    if (preset != "auto") tuning.preset = preset;
    if (threads > 0) tuning.threads = threads;
    // Three states: negative leaves the choice to the session, 0 turns it off, and a positive
    // value turns it on.
    if (cabac >= 0) tuning.cabac = cabac != 0;
    return tuning;
}

void tell(const char* word) {
    std::printf("%s\n", word);
    // Output to a pipe is buffered in blocks, so without the flush the parent might never see the
    // word and both sides would wait for each other.
    std::fflush(stdout);
}

// Waits for the parent's go-ahead on stdin after `tell`.
void ask(const char* word) {
    tell(word);
    char line[64];
    // The reply's content is ignored; its line only marks the moment to go on. End of input means
    // the parent is gone, so the child exits instead of measuring alone. A reply longer than the
    // buffer would leave a rest that answers the next question too early.
    if (!std::fgets(line, sizeof line, stdin)) std::exit(1);
}

}  // namespace

// Measures moving content first, then, after the parent's pause, the cost of a still screen.
// Without the still part its CPU figure is printed as NaN.
int measureLatency(const std::string& preset, int threads, int cabac, double measureSeconds, bool still) {
    // Separate from the probe's lock: this one guards only the latencies, which the packet
    // callback appends.
    std::mutex lock;
    std::vector<double> latencies;
    std::atomic<bool> recording{false};
    std::atomic<long> packets{0};
    std::atomic<std::int64_t> bits{0};
    auto probe = std::make_shared<Probe>(
        std::make_shared<X264CompressionService>(tuningFrom(preset, threads, cabac)), false);
    auto streamer = ScreenStreamer::create(
        std::make_shared<X11ScreenCapture>(), nullptr, probe, nullptr,
        [&](VideoPacket p) {
            // Latency runs from the packet's timestamp to its arrival here, both on the host
            // clock: 5,000,000 and 5,012,500 microseconds give 12.5 ms. Packets outside the
            // recording window are dropped.
            const double ms = double(HostClock::system()->nowMicros() - p.timestampMicros) / 1000.0;
            if (!recording) return;
            packets++;
            bits += std::int64_t(p.payload.size()) * 8;
            std::lock_guard g(lock);
            latencies.push_back(ms);
        },
        nullptr, nullptr);
    // The content must already be moving when the stream starts, so that the warm-up and the
    // measurement both see changes.
    ask("move");
    streamer->start(std::nullopt);
    sleepFor(1);  // warm-up
    {
        std::lock_guard g(probe->lock);
        // Drops the warm-up's encode times, so the median covers the measured period.
        probe->encodeTimes.clear();
    }
    recording = true;
    const double cpu0 = cpuSeconds(RUSAGE_SELF);
    const auto t0 = Clock::now();
    sleepFor(measureSeconds);
    recording = false;
    std::vector<double> encodes;
    {
        std::lock_guard g(probe->lock);
        encodes = probe->encodeTimes;
    }
    const double elapsed = seconds(Clock::now() - t0);
    // Counts the whole process, so capture, encoding and the probe itself are all in the figure.
    const double cpu = cpuSeconds(RUSAGE_SELF) - cpu0;

    // The parent stops the content: refinement, then a still screen.
    ask("pause");
    if (still) {
        // Refined: no frame for a second (a large picture takes longer to refine on the
        // same budget), at least 1.5 s and at most 15 s after the pause.
        const auto paused = Clock::now();
        // No real count is negative, so the first poll always registers as a change and starts the
        // quiet period.
        std::int64_t frames = -1;
        auto quietSince = paused;
        while (Clock::now() - paused < std::chrono::seconds(15)) {
            sleepFor(0.1);
            std::int64_t now;
            {
                std::lock_guard g(probe->lock);
                now = probe->frames;
            }
            if (now != frames) quietSince = Clock::now();
            frames = now;
            // Both conditions must hold. If the last frame comes 0.2 s after the pause, the second
            // of quiet is over at about 1.2 s, yet the loop stays until 1.5 s; a last frame at 3 s
            // ends it near 4 s.
            if (Clock::now() - paused >= std::chrono::milliseconds(1500) &&
                Clock::now() - quietSince >= std::chrono::seconds(1))
                break;
        }
    }
    std::int64_t stillBytes0;
    {
        std::lock_guard g(probe->lock);
        // Baseline for the still period; bytes spent on movement and refinement are subtracted
        // below.
        stillBytes0 = probe->bytes;
    }
    const double stillCpu0 = cpuSeconds(RUSAGE_SELF);
    const auto s0 = Clock::now();
    if (still) sleepFor(3);
    // CPU seconds per second of wall time, as a share of one core: 0.03 s used over 3 s gives
    // 0.01.
    const double stillCpu = still ? (cpuSeconds(RUSAGE_SELF) - stillCpu0) / seconds(Clock::now() - s0) : NAN;
    std::int64_t stillBytes;
    {
        std::lock_guard g(probe->lock);
        stillBytes = probe->bytes - stillBytes0;
    }
    streamer->stop();
    // The empty job waits its turn on the streamer's queue, so work queued before it is done
    // before the locals that the packet callback refers to are read and destroyed.
    streamer->queue().sync([] {});

    std::lock_guard g(lock);
    const double frames = double(packets.load());
    // Per-frame figures become NaN when no packet was recorded, which avoids a division by zero.
    // With 300 packets in 5 s and 6 s of CPU time, it reports 60 fps, 20 ms per frame and 1.2
    // cores.
    std::printf(
        "result fps=%.2f p50=%.3f p99=%.3f cpuPerFrame=%.3f cpuCores=%.3f still=%.5f encode=%.3f "
        "bitsPerFrame=%.0f stillBytes=%lld\n",
        frames / elapsed, percentile(latencies, 0.50), percentile(latencies, 0.99),
        frames > 0 ? cpu / frames * 1000.0 : NAN, cpu / elapsed, stillCpu, percentile(encodes, 0.5),
        frames > 0 ? double(bits.load()) / frames : NAN, (long long)stillBytes);
    return 0;
}

// Follows one stream through connecting, refinement, a requested keyframe, a still period and, if
// asked, scrolling. The steps share one stream, so each starts from the picture the previous one
// left. Returns 1 if the screen cannot be grabbed.
int measureQuality(bool scrolling) {
    auto probe =
        std::make_shared<Probe>(std::make_shared<X264CompressionService>(tuningFrom("auto", 0, -1)), true);
    // Holds the payload size of the newest keyframe only, so it has to be read before the next one
    // replaces it.
    std::atomic<std::int64_t> keyBytes{0};
    auto streamer = ScreenStreamer::create(
        std::make_shared<X11ScreenCapture>(), nullptr, probe, nullptr,
        [&](VideoPacket p) {
            if (p.isKeyframe) keyBytes = std::int64_t(p.payload.size());
        },
        nullptr, nullptr);
    // The still page as the X server holds it, the reference of every figure below but
    // the scrolling ones.
    // STREAMING_BENCH_WITH_POINTER=1 leaves the pointer where it is and compares its
    // rectangle too, as a check against `xwd -root` would.
    const bool withPointer = std::getenv("STREAMING_BENCH_WITH_POINTER") != nullptr;
    if (!withPointer) parkPointer("");
    // Leaves a moment for the screen to be redrawn after the pointer moves, before the reference
    // is taken.
    sleepFor(0.05);
    auto screen = grabScreen("");
    // An empty pointer rectangle leaves nothing out of the comparison.
    if (screen && withPointer) screen->pointerWidth = screen->pointerHeight = 0;
    if (!screen) {
        std::printf("quality error=1\n");
        return 1;
    }
    const auto bytesNow = [&] {
        std::lock_guard g(probe->lock);
        return probe->bytes;
    };
    // Connecting to a still page: the picture the decoder holds at these times after
    // connecting, and the bytes sent until then.
    std::string timeline;
    const auto t0 = Clock::now();
    streamer->start(std::nullopt);
    const double startMs = seconds(Clock::now() - t0) * 1000;
    PicturePsnr connect500{}, settled{};
    for (int ms : {100, 200, 300, 500, 750, 1000, 1500, 2000}) {
        // Sleeps until a mark counted from the connection, not for a fixed step, so comparison
        // time does not add up: if the check at 100 ms ends at 130 ms, the next sleep is 70 ms.
        sleepFor(ms / 1000.0 - seconds(Clock::now() - t0));
        const std::int64_t sent = bytesNow();
        const PicturePsnr at = probe->heldPsnr(*screen);
        if (ms == 500) connect500 = at;
        if (ms == 2000) settled = at;
        char text[96];
        // Each entry gives luma, RGB and bytes so far, such as " t500=41.20/39.85/182000".
        std::snprintf(text, sizeof text, " t%d=%.2f/%.2f/%lld", ms, at.luma, at.rgb, (long long)sent);
        timeline += text;
    }
    const double firstMs = seconds(probe->firstPacket - t0) * 1000;
    const double decodedMs = seconds(probe->firstPicture - t0) * 1000;
    // Saved now, since the keyframe requested below overwrites the value.
    const std::int64_t firstKeyBytes = keyBytes;
    sleepFor(1.0);
    const PicturePsnr refined = probe->heldPsnr(*screen);
    const std::int64_t refinedBytes = bytesNow();

    // A keyframe request on the still page.
    std::int64_t keyFrom = bytesNow();
    streamer->requestKeyframe();
    sleepFor(0.5);
    const PicturePsnr key500 = probe->heldPsnr(*screen);
    const std::int64_t requestedKeyBytes = keyBytes;
    sleepFor(1.5);
    const PicturePsnr key2000 = probe->heldPsnr(*screen);
    // Covers the two seconds after the request, so it holds the keyframe together with the
    // refinements that follow it.
    const std::int64_t keyRefineBytes = bytesNow() - keyFrom;

    // A still screen after refinement: what it costs and sends.
    const std::int64_t bytes0 = bytesNow();
    const double cpu0 = cpuSeconds(RUSAGE_SELF);
    const auto s0 = Clock::now();
    sleepFor(3);
    const double stillCpu = (cpuSeconds(RUSAGE_SELF) - cpu0) / seconds(Clock::now() - s0);
    std::int64_t stillBytes, refinements;
    {
        std::lock_guard g(probe->lock);
        stillBytes = probe->bytes - bytes0;
        // Counted since the stream began, unlike the bytes beside it, which cover only these three
        // seconds.
        refinements = probe->refinements;
    }

    // Scrolling text, then still again.
    PicturePsnr change500{NAN, NAN};
    std::vector<double> moving;
    if (scrolling) {
        {
            std::lock_guard g(probe->lock);
            // Switched on only now, so the changed frames encoded while connecting do not enter
            // the scrolling scores.
            probe->keepChangePsnr = true;
        }
        ask("move");
        sleepFor(3);
        ask("pause");
        // The picture 500 ms after the last change that reached the encoder.
        Clock::time_point last;
        // Frames may still arrive after the parent's pause, so this waits until none has reached
        // the encoder for 100 ms. The lock is released at the end of each round, before the next
        // sleep.
        do {
            sleepFor(0.02);
            std::lock_guard g(probe->lock);
            last = probe->lastChange;
        } while (Clock::now() - last < std::chrono::milliseconds(100));
        // Sleeps only for what is left of the 500 ms: leaving the loop 110 ms after the last
        // change makes it 390 ms.
        sleepFor(0.5 - seconds(Clock::now() - last));
        // Grabs the screen afresh, since the page has scrolled away from the reference taken at
        // the start.
        change500 = probe->heldPsnr();
        std::lock_guard g(probe->lock);
        moving = probe->changePsnr;
    }
    streamer->stop();
    streamer->queue().sync([] {});
    // Sizes are in units of 1000 bytes, and the connection timeline is appended at the end of the
    // same line.
    std::printf(
        "quality connect=%.2f connectRgb=%.2f start=%.1f first=%.1f decoded=%.1f firstKB=%.0f settled=%.2f "
        "settledRgb=%.2f refined=%.2f refinedRgb=%.2f refinedKB=%.0f key=%.2f keyRgb=%.2f key2000=%.2f "
        "keyKB=%.0f keyRefineKB=%.0f change=%.2f changeRgb=%.2f moving=%.2f movingP10=%.2f stillCpu=%.5f "
        "stillBytes=%lld refinements=%lld%s\n",
        connect500.luma, connect500.rgb, startMs, firstMs, decodedMs, double(firstKeyBytes) / 1000,
        settled.luma, settled.rgb, refined.luma, refined.rgb, double(refinedBytes) / 1000, key500.luma,
        key500.rgb, key2000.luma, double(requestedKeyBytes) / 1000, double(keyRefineBytes) / 1000,
        change500.luma, change500.rgb, percentile(moving, 0.5), percentile(moving, 0.1), stillCpu,
        (long long)stillBytes, (long long)refinements, timeline.c_str());
    return 0;
}

}  // namespace quorvel::bench
