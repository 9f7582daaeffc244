// streaming_bench: the screen-streaming hot path, end to end, against the x264 command
// line on the same content in the same run.
//
// For each picture size it starts a private Xvfb of that size showing a full page of
// small text; the drawer scrolls it (and sweeps a box across) at 60 fps when asked.
// The measured process is pinned to 2 cores (and to 4 when there are enough), taskset:
//   latency: X11 capture -> NV12 -> x264 -> VideoPacket: time from a frame's capture to
//         its packet (p50, p99), frames per second, CPU per frame, bits per frame, and
//         CPU and bytes on a still screen;
//   quality (1080p, 2 cores): Y PSNR of the picture a decoder holds against the encoder's
//         input, right after connecting to a still page (and when its first decodable
//         frame came), 500 ms after a keyframe request, 500 ms after the scrolling
//         stopped, and the median while it scrolls;
//   reference: ffmpeg -f x11grab -framerate 60 ... -pix_fmt nv12 -c:v libx264 with the
//         same preset, tuning, threads and x264 options, CRF 20 capped by a VBV at our
//         bit rate: frames per second, CPU per frame, bits per frame, and its PSNR on
//         the same content.
// Xvfb and the drawer run on other cores when there are at least 4; on fewer they share
// the measured cores (the output says so), which costs the measured side time.
//
//   streaming_bench                      the full table
//   streaming_bench --runs N             N latency runs at 1080p on 2 cores, and how many
//                                        met p50 <= 8 ms and p99 <= 16.7 ms
//   streaming_bench --sweep              presets x threads x entropy coders at 1080p
//   streaming_bench --picture            only the picture quality table
//   streaming_bench --seconds N          measuring time per run (default 6)
// STREAMING_BENCH_TRACE=1 prints every frame of the measured side to stderr.
#include <X11/Xlib.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <libavutil/frame.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Quorvel_Companion/streaming/screen_streamer.h"
#include "Quorvel_Companion/streaming/video_encoder.h"
#include "bench/support/process_cores.h"
#include "platform/linux/x11/x11_screen_capture.h"
#include "platform/linux/x264/x264_compression_service.h"
#include "tools/quorvel/h264_decoder.h"

namespace {

using namespace quorvel;
using bench::allowedCores;
using bench::coreList;
using bench::cpuSeconds;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// A zero or negative duration returns at once. Callers rely on that when they pass "0.5 minus the
// time already gone" and that time has already run past half a second.
void sleepFor(double s) {
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

// Takes the values by copy because it sorts them. The index is q times the count, rounded down and
// held to the last element: with 360 values, q = 0.99 reads index 356 and q = 0.5 reads index 180.
// No values gives NAN, which travels through the printed tables as "nan".
double percentile(std::vector<double> v, double q) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(q * double(v.size())))];
}

// Mean squared error over w x h pixels, turned into decibels against a peak of 255. If every pixel
// is off by 1, the error is 1 and the result 48.13 dB; off by 2 gives 42.11 dB, just above the 42
// dB goal. The strides may differ and may exceed w, so the padding behind a row is not compared.
double psnr(const std::uint8_t* a, int aStride, const std::uint8_t* b, int bStride, int w, int h) {
    double se = 0;
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* pa = a + std::ptrdiff_t(y) * aStride;
        const std::uint8_t* pb = b + std::ptrdiff_t(y) * bStride;
        // Each row is summed in integers and only then added to the double, which keeps the inner
        // loop free of floating point. Even 2560 pixels that are all off by 255 add up to about
        // 166 million, far inside the range.
        std::int64_t row = 0;
        for (int x = 0; x < w; ++x) {
            const int d = int(pa[x]) - int(pb[x]);
            row += d * d;
        }
        se += double(row);
    }
    const double mse = se / (double(w) * double(h));
    // Identical pictures would divide by zero, so a vanishing error is reported as 99 dB, a finite
    // figure that can still be sorted and printed in the tables.
    return mse <= 1e-10 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// --- the measuring child -------------------------------------------------------------

// Wraps the real sessions: times each call, counts what the still screen costs, and (for
// the quality run) decodes every packet as a phone would and keeps the newest picture.
class Probe final : public CompressionService {
public:
    // Only the quality run passes decode = true. Otherwise the decoder stays empty and the output
    // handler skips decoding, so that its cost doesn't land in the latency figures.
    explicit Probe(std::shared_ptr<CompressionService> inner, bool decode) : inner_(std::move(inner)) {
        if (decode) decoder_.emplace(2);
    }
    std::unique_ptr<CompressionSession> makeSession(std::int32_t w, std::int32_t h, bool low) override {
        auto s = inner_->makeSession(w, h, low);
        // A session the inner service failed to make is passed on as null, because Session
        // forwards every call to its inner session without checking it. A wrapped session holds a
        // plain reference to this probe, so the probe has to outlive it.
        return s ? std::make_unique<Session>(std::move(s), *this) : nullptr;
    }

    // Guards the measurements below, which the encoding side writes while the measuring thread
    // reads or clears them. It is not recursive, so it must not be held across a call that may run
    // the output handler.
    std::mutex lock;
    std::vector<double> encodeTimes;  // ms per changed frame
    std::int64_t bytes = 0, frames = 0, refinements = 0;
    // A default time point means "has not happened yet"; the output handler and decode() test for
    // it so that firstPacket and firstPicture are set once and then stay.
    Clock::time_point lastChange{}, firstPacket{}, firstPicture{};
    const Clock::time_point born = Clock::now();
    PixelBufferRef screen;           // newest picture handed to the encoder
    // Stored without row padding, so heldStride equals the decoded width. It keeps its last
    // contents when a packet yields no picture, just as a viewer would keep looking at the old
    // frame.
    std::vector<std::uint8_t> held;  // luma of the newest decoded picture
    int heldStride = 0;
    std::vector<double> changePsnr;  // per decoded changed frame, against its own input
    bool keepChangePsnr = false;

    // Y PSNR of what the decoder holds against the screen.
    double heldPsnr() {
        std::lock_guard g(lock);
        if (!screen || held.empty()) return NAN;
        // The screen's width and height bound the comparison for both pictures, so the decoded
        // picture has to be of the same size.
        return psnr(held.data(), heldStride, screen->luma.data(), screen->lumaStride, screen->width,
                    screen->height);
    }

private:
    // Forwards the settings unchanged and intercepts only the two calls that produce packets,
    // encodeFrame and refineFrame, by replacing their output handler with one that measures first
    // and then calls the original.
    class Session final : public CompressionSession {
    public:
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
        // The screen and the change time are recorded in a scope of their own, so the lock is free
        // again before the inner call. If the inner session delivers its packet during that call,
        // the wrapped handler takes the same lock and would deadlock on one still held here. In
        // that case the measured time also includes the handler's own work.
        void encodeFrame(const PixelBufferRef& f, MediaTime t, bool k, OutputHandler h) override {
            {
                std::lock_guard g(p_.lock);
                p_.screen = f;
                // Taken when the frame arrives, before encoding. measureQuality polls it to find
                // out when the scrolling has stopped reaching the encoder.
                p_.lastChange = Clock::now();
            }
            const auto t0 = Clock::now();
            if (std::getenv("STREAMING_BENCH_TRACE"))
                std::fprintf(stderr, "%8.1f ms encodeFrame\n", seconds(t0 - p_.born) * 1000);
            s_->encodeFrame(f, t, k, wrap(std::move(h), f, true));
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            if (std::getenv("STREAMING_BENCH_TRACE")) std::fprintf(stderr, "   took %.1f ms\n", ms);
            std::lock_guard g(p_.lock);
            p_.encodeTimes.push_back(ms);
        }
        // Leaves screen, lastChange and encodeTimes alone: a refinement resends a picture that has
        // not changed, and counting it as a change would keep measureQuality waiting for the
        // screen to become quiet.
        void refineFrame(const PixelBufferRef& f, MediaTime t, OutputHandler h) override {
            s_->refineFrame(f, t, wrap(std::move(h), f, false));
        }

    private:
        OutputHandler wrap(OutputHandler h, const PixelBufferRef& f, bool change) {
            // The handler holds its own reference to the source frame, so the picture is still
            // there to compare against when the packet comes out later. It also keeps a pointer to
            // this session, which must live until the handler has run.
            return [this, h = std::move(h), f, change](int status, std::optional<EncodedSample> sample) {
                // A failed or empty result is not counted, but it still reaches the original
                // handler below, so the streamer sees the same outcomes as without the probe.
                if (status == 0 && sample) {
                    std::lock_guard g(p_.lock);
                    p_.bytes += std::int64_t(sample->accessUnit.size());
                    p_.frames++;
                    if (!change) p_.refinements++;
                    if (p_.firstPacket == Clock::time_point{}) p_.firstPacket = Clock::now();
                    const auto d0 = Clock::now();
                    if (p_.decoder_) decode(*sample, *f, change);
                    if (std::getenv("STREAMING_BENCH_TRACE"))
                        std::fprintf(stderr, "   decode %.1f ms\n", seconds(Clock::now() - d0) * 1000);
                    if (std::getenv("STREAMING_BENCH_TRACE")) {
                        std::fprintf(stderr, "%8.1f ms %s%s %7zu bytes\n",
                                     seconds(Clock::now() - p_.born) * 1000, change ? "change" : "refine",
                                     sample->isKeyframe ? " key" : "", sample->accessUnit.size());
                    }
                }
                // Runs after the lock's scope has ended, so the streamer's callback can take as
                // long as it likes or use the probe. The sample is moved away here, which is why
                // everything read from it comes earlier.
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
            // Without a picture the held one stays, and heldPsnr() goes on scoring it against the
            // newer screen.
            if (!picture) return;
            const AVFrame* frame = picture->frame();
            if (p_.firstPicture == Clock::time_point{}) p_.firstPicture = Clock::now();
            // Rows are copied one at a time because the decoder's linesize can be larger than the
            // width; a plain copy of the whole plane would shear the picture.
            p_.heldStride = frame->width;
            p_.held.resize(std::size_t(frame->width) * std::size_t(frame->height));
            for (int y = 0; y < frame->height; ++y)
                std::memcpy(p_.held.data() + std::size_t(y) * std::size_t(frame->width),
                            frame->data[0] + std::ptrdiff_t(y) * frame->linesize[0],
                            std::size_t(frame->width));
            // Scored against the frame this packet was made from, so delay doesn't count here,
            // unlike in heldPsnr(). Refinements are left out so that their sharper pictures don't
            // lift the median for scrolling.
            if (change && p_.keepChangePsnr) {
                p_.changePsnr.push_back(psnr(p_.held.data(), p_.heldStride, source.luma.data(),
                                             source.lumaStride, source.width, source.height));
            }
        }
        std::unique_ptr<CompressionSession> s_;
        Probe& p_;
    };
    std::shared_ptr<CompressionService> inner_;
    std::optional<H264Decoder> decoder_;
};

// Starts from the tuning the service picks for the cores it may use and overrides only what is
// asked for. "auto", 0, -1 keeps that choice as it is; "superfast", 2, 0 forces the preset, two
// threads and CAVLC.
X264CompressionService::Tuning tuningFrom(const std::string& preset, int threads, int cabac) {
    X264CompressionService::Tuning tuning =
        X264CompressionService::tuningFor(X264CompressionService::allowedCores());
    if (preset != "auto") tuning.preset = preset;
    if (threads > 0) tuning.threads = threads;
    if (cabac >= 0) tuning.cabac = cabac != 0;
    return tuning;
}

void tell(const char* word) {
    std::printf("%s\n", word);
    // Stdout is a pipe to the parent here and therefore block buffered. Without the flush the word
    // would sit in the buffer while parent and child each wait for the other.
    std::fflush(stdout);
}

// Waits for the parent's go-ahead on stdin after `tell`.
void ask(const char* word) {
    tell(word);
    char line[64];
    // The text of the reply doesn't matter, only that a line came. End of input means the parent
    // has gone or closed the pipe, so the child quits instead of measuring on its own.
    if (!std::fgets(line, sizeof line, stdin)) std::exit(1);
}

// Body of a --measure child: asks the parent to move the content, streams for a warm-up second,
// measures for the given time, asks for a pause, and optionally measures the still screen. The
// figures go to stdout as one "result" line, which runOurs parses.
int measureLatency(const std::string& preset, int threads, int cabac, double measureSeconds, bool still) {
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
            // The age is worked out before anything else in the callback, so waiting for the lock
            // is not added to it. The packet's timestamp has to come from the same host clock for
            // the difference to mean anything.
            const double ms = double(HostClock::system()->nowMicros() - p.timestampMicros) / 1000.0;
            // Drops packets from the warm-up, and those that arrive once the window has closed, so
            // that count, bits and latencies cover the same span.
            if (!recording) return;
            packets++;
            bits += std::int64_t(p.payload.size()) * 8;
            std::lock_guard g(lock);
            latencies.push_back(ms);
        },
        nullptr, nullptr);
    ask("move");
    streamer->start(std::nullopt);
    sleepFor(1);  // warm-up
    {
        std::lock_guard g(probe->lock);
        // The probe collects encode times regardless of the recording flag, so the warm-up's are
        // thrown away here, and the list is copied as soon as the window ends.
        probe->encodeTimes.clear();
    }
    recording = true;
    const double cpu0 = cpuSeconds(RUSAGE_SELF);
    const auto t0 = Clock::now();
    sleepFor(measureSeconds);
    // Closed before the elapsed time is read, so no packet is counted that falls outside the time
    // it is divided by.
    recording = false;
    std::vector<double> encodes;
    {
        std::lock_guard g(probe->lock);
        encodes = probe->encodeTimes;
    }
    const double elapsed = seconds(Clock::now() - t0);
    const double cpu = cpuSeconds(RUSAGE_SELF) - cpu0;

    // The parent stops the content: refinement, then a still screen.
    ask("pause");
    // Gives the refinement frames that follow the last change time to go out, so the three seconds
    // after this show the resting cost.
    if (still) sleepFor(1.5);
    std::int64_t stillBytes0;
    {
        std::lock_guard g(probe->lock);
        stillBytes0 = probe->bytes;
    }
    const double stillCpu0 = cpuSeconds(RUSAGE_SELF);
    const auto s0 = Clock::now();
    if (still) sleepFor(3);
    // CPU seconds per second of wall time, so 0.01 is one percent of a core. Skipped runs report
    // NAN instead of a misleading zero.
    const double stillCpu = still ? (cpuSeconds(RUSAGE_SELF) - stillCpu0) / seconds(Clock::now() - s0) : NAN;
    std::int64_t stillBytes;
    {
        std::lock_guard g(probe->lock);
        stillBytes = probe->bytes - stillBytes0;
    }
    streamer->stop();
    // The callbacks write to this function's locals by reference. An empty task run synchronously
    // on the streamer's queue waits for work queued earlier, so nothing touches those locals while
    // they are read below or after they are gone.
    streamer->queue().sync([] {});

    std::lock_guard g(lock);
    const double frames = double(packets.load());
    // Each value is written as a space, its name, "=" and the number, which is the form field()
    // searches for; a name changed here must change in runOurs too. With no packets the per-frame
    // figures are NAN, printed as "nan" and read back as NAN.
    std::printf(
        "result fps=%.2f p50=%.3f p99=%.3f cpuPerFrame=%.3f cpuCores=%.3f still=%.5f encode=%.3f "
        "bitsPerFrame=%.0f stillBytes=%lld\n",
        frames / elapsed, percentile(latencies, 0.50), percentile(latencies, 0.99),
        frames > 0 ? cpu / frames * 1000.0 : NAN, cpu / elapsed, stillCpu, percentile(encodes, 0.5),
        frames > 0 ? double(bits.load()) / frames : NAN, (long long)stillBytes);
    return 0;
}

// Body of the --quality child. The steps depend on each other: connect to the still page, let it
// settle, request a keyframe, measure the idle cost, and only then scroll and stop again. Content
// starts paused, so the child needs no go-ahead before the first step.
int measureQuality() {
    auto probe =
        std::make_shared<Probe>(std::make_shared<X264CompressionService>(tuningFrom("auto", 0, -1)), true);
    std::atomic<std::int64_t> keyBytes{0};
    auto streamer = ScreenStreamer::create(
        std::make_shared<X11ScreenCapture>(), nullptr, probe, nullptr,
        [&](VideoPacket p) {
            // Keeps only the size of the newest keyframe, so it is read once after connecting and
            // again after the requested one.
            if (p.isKeyframe) keyBytes = std::int64_t(p.payload.size());
        },
        nullptr, nullptr);
    // Connecting to a still page of text.
    const auto t0 = Clock::now();
    streamer->start(std::nullopt);
    const double startMs = seconds(Clock::now() - t0) * 1000;
    // Half a second counted from before start(), so a slow start eats into it: if starting took
    // 120 ms, this sleeps 380 ms.
    sleepFor(0.5 - seconds(Clock::now() - t0));
    const double connect500 = probe->heldPsnr();
    const double firstMs = seconds(probe->firstPacket - t0) * 1000;
    const double decodedMs = seconds(probe->firstPicture - t0) * 1000;
    const std::int64_t firstKeyBytes = keyBytes;
    // Together with the half second above this makes 2 s after connecting, the moment at which the
    // ffmpeg reference also takes its settled value.
    sleepFor(1.5);
    const double settled = probe->heldPsnr();

    // A keyframe request on the still page.
    streamer->requestKeyframe();
    sleepFor(0.5);
    const double key500 = probe->heldPsnr();
    const std::int64_t requestedKeyBytes = keyBytes;
    // Lets the refinement after the requested keyframe finish, so its bytes and CPU stay out of
    // the idle window that follows.
    sleepFor(1.0);

    // A still screen after refinement: what it costs and sends.
    std::int64_t bytes0;
    {
        std::lock_guard g(probe->lock);
        bytes0 = probe->bytes;
    }
    const double cpu0 = cpuSeconds(RUSAGE_SELF);
    const auto s0 = Clock::now();
    // The parent's report says "in 3 s" in its text, so this length and that wording have to
    // change together.
    sleepFor(3);
    const double stillCpu = (cpuSeconds(RUSAGE_SELF) - cpu0) / seconds(Clock::now() - s0);
    std::int64_t stillBytes, refinements;
    {
        std::lock_guard g(probe->lock);
        stillBytes = probe->bytes - bytes0;
        // A total since the stream started, not a count for the idle window, and the report words
        // it as "in all".
        refinements = probe->refinements;
    }

    // Scrolling text, then still again.
    {
        std::lock_guard g(probe->lock);
        // Switched on before the content moves, so the first scrolled frame is included while the
        // frames of the still page are not.
        probe->keepChangePsnr = true;
    }
    ask("move");
    sleepFor(3);
    ask("pause");
    // The picture 500 ms after the last change that reached the encoder.
    Clock::time_point last;
    // The parent's pause stops the drawing, but frames already captured may still be on their way.
    // The loop waits for 100 ms without a changed frame, about six frame times at 60 per second.
    // The lock belongs to the loop body, so it is released before the condition is tested and
    // before the next sleep.
    do {
        sleepFor(0.02);
        std::lock_guard g(probe->lock);
        last = probe->lastChange;
    } while (Clock::now() - last < std::chrono::milliseconds(100));
    // Some 100 ms have already passed since that last change, so only the rest of the 500 ms is
    // slept.
    sleepFor(0.5 - seconds(Clock::now() - last));
    const double change500 = probe->heldPsnr();
    std::vector<double> moving;
    {
        std::lock_guard g(probe->lock);
        moving = probe->changePsnr;
    }
    streamer->stop();
    streamer->queue().sync([] {});
    std::printf(
        "quality connect=%.2f start=%.1f first=%.1f decoded=%.1f firstKB=%.0f settled=%.2f key=%.2f "
        "keyKB=%.0f change=%.2f "
        "moving=%.2f movingP10=%.2f stillCpu=%.5f stillBytes=%lld refinements=%lld\n",
        connect500, startMs, firstMs, decodedMs, double(firstKeyBytes) / 1000, settled, key500,
        double(requestedKeyBytes) / 1000, change500, percentile(moving, 0.5), percentile(moving, 0.1),
        stillCpu, (long long)stillBytes, (long long)refinements);
    return 0;
}

// --- the parent: X server, content, children ----------------------------------------

struct Xvfb {
    pid_t pid = -1;
    std::string display;
};

// Starts a server pinned to the given cores and returns once it has reported its display number.
// The caller has to kill and reap the returned pid.
Xvfb startXvfb(int width, int height, const std::string& cores) {
    int fds[2];
    if (pipe(fds) != 0) std::exit(1);
    Xvfb x;
    x.pid = fork();
    if (x.pid == 0) {
        // With -displayfd the server picks a free display number itself and writes it, followed by
        // a newline, to this descriptor once it accepts connections. That avoids clashes with
        // running servers and doubles as the ready signal.
        dup2(fds[1], 3);
        const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
        std::freopen("/dev/null", "w", stderr);
        execlp("taskset", "taskset", "-c", cores.c_str(), "Xvfb", "-displayfd", "3", "-screen", "0",
               screen.c_str(), "-nolisten", "tcp", "+extension", "RANDR", (char*)nullptr);
        // Reached only if the exec failed. _exit leaves out the exit handlers and the stdio
        // buffers copied from the parent, whose pending output would otherwise be written twice.
        _exit(127);
    }
    // With the parent's copy of the write end closed, the read below sees end of file if the
    // server dies early, instead of blocking forever.
    close(fds[1]);
    char buf[32] = {};
    std::size_t n = 0;
    // Reads byte by byte up to the newline, so "99" and a newline become ":99". The bound leaves
    // room for the terminator, which replaces the newline below.
    while (n < sizeof buf - 1) {
        const ssize_t r = read(fds[0], buf + n, 1);
        if (r <= 0 || buf[n] == '\n') break;
        ++n;
    }
    close(fds[0]);
    buf[n] = 0;
    x.display = std::string(":") + buf;
    return x;
}

// A full page of small text (the 6x13 core font, a line every 14 pixels); while not
// paused it scrolls up by 4 pixels and sweeps a box across, about 60 times a second.
class Content {
public:
    // Returns only when the first page is on the screen, or when the display could not be opened,
    // so a run that follows doesn't start on an empty window.
    Content(const std::string& display, int width, int height) : width_(width), height_(height) {
        thread_ = std::thread([this, display] { run(display); });
        while (!ready_) sleepFor(0.01);
    }
    // The thread closes its display connection before it ends, so this must finish before the
    // server is killed: Xlib's default handler for a lost connection exits the whole process. The
    // callers keep Content in an inner block for that reason.
    ~Content() {
        stop_ = true;
        thread_.join();
    }
    void pause(bool paused) {
        paused_ = paused;
        // Past the frame being drawn: nothing changes from here on.
        if (paused) sleepFor(0.04);
    }

private:
    std::string line(long n) const {
        static const std::string words =
            "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor incididunt ut "
            "labore et dolore magna aliqua. Ut enim ad minim veniam, quis nostrud exercitation ullamco ";
        std::string s;
        while (int(s.size()) * 6 < width_ - 8) s += words.substr(std::size_t(n * 7) % 60);
        return s;
    }
    // Opens, uses and closes the display on this one thread, so Xlib needs no locking. The other
    // threads reach it only through the atomic flags.
    void run(const std::string& name) {
        Display* d = XOpenDisplay(name.c_str());
        if (!d) {
            // Also set on failure, since the constructor waits for this flag and would hang
            // otherwise.
            ready_ = true;
            return;
        }
        const int screen = DefaultScreen(d);
        XSetWindowAttributes a{};
        // Keeps the window out of any window manager's hands, so it stays undecorated at 0,0 and
        // covers the captured screen exactly.
        a.override_redirect = True;
        a.background_pixel = WhitePixel(d, screen);
        Window w =
            XCreateWindow(d, RootWindow(d, screen), 0, 0, unsigned(width_), unsigned(height_), 0,
                          CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
        XMapRaised(d, w);
        GC gc = XCreateGC(d, w, 0, nullptr);
        // Drawing into a window that is not mapped yet is lost, so the map request has to be
        // processed before the page is drawn.
        XSync(d, False);
        sleepFor(0.1);
        XSetForeground(d, gc, 0x202020);
        long lines = 0;
        // Baselines start at 13 and go down by 14. On a 1080-pixel screen that makes 77 lines,
        // numbered 0 to 76, and the scrolling below goes on with number 77.
        for (int y = 13; y < height_; y += 14, ++lines) {
            const std::string s = line(lines);
            XDrawString(d, w, gc, 4, y, s.data(), int(s.size()));
        }
        XSync(d, False);
        ready_ = true;
        long tick = 0;
        auto next = Clock::now();
        while (!stop_) {
            // Deadlines are absolute, so the time spent drawing doesn't lower the rate, and a late
            // tick is followed by quicker ones until the schedule is met. Paused ticks advance it
            // as well, so resuming doesn't set off a burst.
            next += std::chrono::microseconds(16'667);
            std::this_thread::sleep_until(next);
            if (paused_) continue;
            // Moves the page up by 4 pixels within the window, including the box drawn on earlier
            // ticks. The strip left at the bottom still holds old pixels and is cleared to white
            // next.
            XCopyArea(d, w, w, gc, 0, 4, unsigned(width_), unsigned(height_ - 4), 0, 0);
            XSetForeground(d, gc, WhitePixel(d, screen));
            XFillRectangle(d, w, gc, 0, height_ - 4, unsigned(width_), 4);
            XSetForeground(d, gc, 0x202020);
            // Four ticks scroll 16 pixels, enough room for a line of the 13-pixel font before the
            // next one is drawn at the bottom.
            if (tick % 4 == 0) {
                // Scrolled in 4 pixels at a time: the bottom line as it appears.
                const std::string s = line(lines++);
                XDrawString(d, w, gc, 4, height_ - 2, s.data(), int(s.size()));
            }
            // On a 1920-pixel screen the box starts over after 1720 pixels: tick 143 puts it at
            // 1716 and tick 144 at 8. The lower limit of 1 keeps the modulus valid on screens 200
            // pixels wide or less.
            const int bx = int((tick * 12) % std::max(1, width_ - 200));
            XSetForeground(d, gc, 0x3070C0 + unsigned(tick % 64));
            XFillRectangle(d, w, gc, bx, height_ / 3, 200, 150);
            // Waits until the server has drawn this frame, so requests don't pile up in the
            // client's buffer and reach the screen in clumps.
            XSync(d, False);
            ++tick;
        }
        XCloseDisplay(d);
    }

    int width_, height_;
    // Content starts paused: the page stands still until a child asks for movement or a reference
    // run turns it on.
    std::atomic<bool> stop_{false}, paused_{true}, ready_{false};
    std::thread thread_;
};

// Runs the child `args`, moving or pausing the content as it asks; returns its last
// line that starts with `prefix`.
std::string runChild(const std::string& self, const std::string& display, const std::string& cores,
                     const std::string& args, const char* prefix, Content& content) {
    // Two pipes form a small dialogue: the child writes "move" or "pause" on its stdout, the
    // parent changes the content and answers on the child's stdin. Any other line is ignored
    // unless it starts with the wanted prefix.
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) std::exit(1);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(toChild[0], 0);
        dup2(fromChild[1], 1);
        // If the child kept the write end of its own stdin, it would not see end of input when the
        // parent disappears and would wait in ask() forever.
        close(toChild[1]);
        close(fromChild[0]);
        setenv("DISPLAY", display.c_str(), 1);
        // With exec the shell is replaced by taskset, which in turn becomes the benchmark, so the
        // pid from fork is the measuring process itself. The quotes allow spaces in the path.
        const std::string cmd = "exec taskset -c " + cores + " '" + self + "' " + args;
        execl("/bin/sh", "sh", "-c", cmd.c_str(), (char*)nullptr);
        _exit(127);
    }
    close(toChild[0]);
    // The loop below ends at end of file, which comes only when no process holds the write end any
    // more, so the parent has to give up its copy.
    close(fromChild[1]);
    FILE* in = fdopen(fromChild[0], "r");
    std::string result;
    char line[1024];
    while (std::fgets(line, sizeof line, in)) {
        const std::string l = line;
        if (l.rfind("move", 0) == 0 || l.rfind("pause", 0) == 0) {
            // pause(true) returns only after the last drawing tick has had time to finish, so by
            // the time the child gets its answer the screen is already still.
            content.pause(l[0] == 'p');
            [[maybe_unused]] auto ignored = write(toChild[1], "go\n", 3);
        }
        if (l.rfind(prefix, 0) == 0) result = l;
    }
    fclose(in);
    close(toChild[1]);
    waitpid(pid, nullptr, 0);
    // A child that ended early may have left the content moving. Stopping it and waiting briefly
    // gives the next run the same quiet start.
    content.pause(true);
    sleepFor(0.3);
    return result;
}

// The space before the name and the "=" after it mark its ends, so "still" doesn't match
// "stillBytes=". The offset of 2 skips those two characters. A missing name, or the empty line of
// a child that failed, gives NAN.
double field(const std::string& line, const std::string& name) {
    const auto at = line.find(" " + name + "=");
    return at == std::string::npos ? NAN : std::atof(line.c_str() + at + name.size() + 2);
}

// Times are in milliseconds and "still" is a fraction of one core. Fields stay NAN when the child
// reported nothing, so a failed run shows up as "nan" and not as a perfect zero.
struct Ours {
    double fps = NAN, p50 = NAN, p99 = NAN, cpuPerFrame = NAN, still = NAN, encode = NAN, bitsPerFrame = NAN,
           stillBytes = NAN;
};

Ours runOurs(const std::string& self, const std::string& display, const std::string& cores,
             const std::string& preset, int threads, int cabac, double measureSeconds, Content& content,
             bool still = true) {
    // The order of these arguments has to match what main reads after --measure: preset, threads,
    // cabac, seconds, still.
    const std::string line =
        runChild(self, display, cores,
                 "--measure " + preset + " " + std::to_string(threads) + " " + std::to_string(cabac) + " " +
                     std::to_string(measureSeconds) + (still ? " 1" : " 0"),
                 "result", content);
    Ours o;
    o.fps = field(line, "fps");
    o.p50 = field(line, "p50");
    o.p99 = field(line, "p99");
    o.cpuPerFrame = field(line, "cpuPerFrame");
    o.still = field(line, "still");
    o.encode = field(line, "encode");
    o.bitsPerFrame = field(line, "bitsPerFrame");
    o.stillBytes = field(line, "stillBytes");
    return o;
}

// The x264 options of ours that ffmpeg's libx264 wrapper takes as -x264-params.
std::string x264Params(const X264CompressionService::Tuning& t, int threads) {
    // These options have to be kept in step by hand with what our encoder sets; otherwise the two
    // sides no longer do comparable work. CABAC is switched off only when the tuning says so, and
    // otherwise the preset decides.
    return "aq-mode=0:psy=0:weightp=0:subme=0:scenecut=0:bframes=0:keyint=600:sliced-threads=1:8x8dct=1:"
           "threads=" +
           std::to_string(threads) + (t.cabac ? "" : ":no-cabac=1");
}

// Grabs `secondsLong` of the screen (an input option, so it holds for every output).
std::string ffmpegInput(const std::string& display, int w, int h, double secondsLong) {
    // The display name and the grab offset are joined directly, so ":99" becomes ":99+0,0". The
    // string ends in a space because the callers append further options.
    return "ffmpeg -hide_banner -nostdin -loglevel error -f x11grab -draw_mouse 0 -framerate 60 "
           "-video_size " +
           std::to_string(w) + "x" + std::to_string(h) + " -t " + std::to_string(secondsLong) + " -i " +
           display + "+0,0 ";
}

// The reference's rate control: ffmpeg has no budget on wall time, so x264's own rate
// factor capped by a VBV at our bit rate; 20 gives about our bits per frame.
constexpr int referenceRateFactor = 20;

// The buffer size equals the maximum rate, so the VBV holds one second's worth of bits at that
// rate.
std::string ffmpegEncoder(const X264CompressionService::Tuning& t, int threads, std::int64_t bitrate) {
    return "-pix_fmt nv12 -c:v libx264 -preset " + t.preset + " -tune zerolatency -crf " +
           std::to_string(referenceRateFactor) + " -maxrate " + std::to_string(bitrate) + " -bufsize " +
           std::to_string(bitrate) + " -x264-params " + x264Params(t, threads) + " ";
}

struct Reference {
    double fps = NAN, cpuPerFrame = NAN, bitsPerFrame = NAN;
};

Reference runReference(const std::string& display, const std::string& cores, int w, int h, int threads,
                       std::int64_t bitrate, double measureSeconds, Content& content) {
    // Uses the tuning our service would pick for that many cores, so preset and entropy coder
    // follow our own choice.
    const auto tuning = X264CompressionService::tuningFor(threads);
    const double total = measureSeconds + 1;
    const std::string out = "/tmp/streaming_bench_" + std::to_string(getpid()) + ".h264";
    // At log level "error" the progress line would be hidden; -stats keeps it, and 2>&1 brings it
    // into the pipe, where the frame count is read from it.
    const std::string cmd = "taskset -c " + cores + " " + ffmpegInput(display, w, h, total) +
                            ffmpegEncoder(tuning, threads, bitrate) + "-stats -f h264 -y " + out + " 2>&1";
    content.pause(false);
    // RUSAGE_CHILDREN covers only children that have been waited for. The difference is therefore
    // taken after pclose, and the X server, still running, is not part of it. Earlier children are
    // already in this starting value.
    const double cpu0 = cpuSeconds(RUSAGE_CHILDREN);
    const auto t0 = Clock::now();
    FILE* p = popen(cmd.c_str(), "r");
    std::string text;
    char buf[4096];
    std::size_t n;
    while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    if (p) pclose(p);
    const double elapsed = seconds(Clock::now() - t0);
    const double cpu = cpuSeconds(RUSAGE_CHILDREN) - cpu0;
    content.pause(true);
    (void)elapsed;
    long frames = 0;
    // ffmpeg rewrites its progress line as it goes, so the text holds many counts and the last one
    // is the total. In "frame=  420 fps=60" the 6 skips "frame=" and strspn skips the padding
    // before 420.
    for (std::size_t at = text.find("frame="); at != std::string::npos; at = text.find("frame=", at + 1)) {
        frames = std::atol(text.c_str() + at + 6 + std::strspn(text.c_str() + at + 6, " "));
    }
    Reference r;
    // Opened at the end, so the position is the file's size in bytes.
    std::ifstream file(out, std::ios::binary | std::ios::ate);
    const double fileBits = file ? double(file.tellg()) * 8 : NAN;
    std::remove(out.c_str());
    if (frames > 0) {
        // Divided by the length of the grab and not by wall time, so ffmpeg's startup doesn't
        // lower its rate: 420 frames over 7 s count as 60 per second.
        r.fps = double(frames) / total;
        r.cpuPerFrame = cpu / double(frames) * 1000.0;
        r.bitsPerFrame = fileBits / double(frames);
    }
    return r;
}

// Luma planes of NV12 frames in a raw file.
std::vector<std::vector<std::uint8_t>> readLuma(const std::string& path, int w, int h) {
    std::vector<std::vector<std::uint8_t>> frames;
    std::ifstream in(path, std::ios::binary);
    const std::size_t luma = std::size_t(w) * std::size_t(h);
    std::vector<char> chroma(luma / 2);
    while (true) {
        std::vector<std::uint8_t> y(luma);
        if (!in.read(reinterpret_cast<char*>(y.data()), std::streamsize(luma))) break;
        if (!in.read(chroma.data(), std::streamsize(chroma.size()))) break;
        frames.push_back(std::move(y));
    }
    return frames;
}

struct ReferenceQuality {
    double connect = NAN, settled = NAN, moving = NAN;
};

// ffmpeg on the same page: the picture 500 ms and 2 s after it starts on the still page
// (it sends all 60 frames a second, so it has no refinement to wait for), and the median
// while the page scrolls, each frame against its own input.
ReferenceQuality runReferenceQuality(const std::string& display, const std::string& cores, int w, int h,
                                     int threads, std::int64_t bitrate, Content& content) {
    const auto tuning = X264CompressionService::tuningFor(threads);
    const std::string base = "/tmp/streaming_bench_" + std::to_string(getpid());
    // One ffmpeg process grabs the screen once and splits it into an encoded and a raw copy, so
    // both hold the same frames. Passthrough timing keeps frames from being duplicated or dropped
    // on either side, which lets frame i of one file be compared with frame i of the other. A
    // command that fails leaves nothing to read and gives an empty list.
    const auto encode = [&](double secondsLong) {
        const std::string cmd = "taskset -c " + cores + " " + ffmpegInput(display, w, h, secondsLong) +
                                "-filter_complex 'format=nv12,split[a][b]' -map '[a]' " +
                                ffmpegEncoder(tuning, threads, bitrate) +
                                "-fps_mode passthrough -f h264 -y " + base +
                                ".h264 -map '[b]' -fps_mode passthrough -f rawvideo -pix_fmt nv12 -y " +
                                base + ".src >/dev/null 2>&1";
        [[maybe_unused]] int rc = std::system(cmd.c_str());
        const std::string dec = "ffmpeg -hide_banner -nostdin -loglevel error -i " + base +
                                ".h264 -fps_mode passthrough -f rawvideo -pix_fmt nv12 -y " + base +
                                ".dec >/dev/null 2>&1";
        rc = std::system(dec.c_str());
        auto src = readLuma(base + ".src", w, h);
        auto out = readLuma(base + ".dec", w, h);
        std::vector<double> values;
        for (std::size_t i = 0; i < std::min(src.size(), out.size()); ++i)
            values.push_back(psnr(out[i].data(), w, src[i].data(), w, w, h));
        for (const char* ext : {".h264", ".src", ".dec"}) std::remove((base + ext).c_str());
        return values;
    };
    ReferenceQuality q;
    content.pause(true);
    const auto still = encode(2.0);
    // At 60 frames a second, index 30 is the frame half a second in, and the last one of the
    // two-second clip is close to 2 s. A shorter clip leaves the value NAN.
    if (still.size() > 30) q.connect = still[30];
    if (!still.empty()) q.settled = still.back();
    content.pause(false);
    const auto moving = encode(1.5);
    content.pause(true);
    q.moving = percentile(moving, 0.5);
    return q;
}

}  // namespace

// The same program plays both roles: with --measure or --quality it is the child that streams and
// reports, otherwise the parent that sets up the screen and starts such children. The child modes
// are checked first, so they don't touch the core layout or the server.
int main(int argc, char** argv) {
    if (argc >= 7 && std::string(argv[1]) == "--measure") {
        return measureLatency(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atof(argv[5]),
                              std::atoi(argv[6]) != 0);
    }
    if (argc >= 2 && std::string(argv[1]) == "--quality") return measureQuality();
    double measureSeconds = 6;
    bool sweep = false;
    bool picture = false;
    int runs = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--sweep") sweep = true;
        if (std::string(argv[i]) == "--picture") picture = true;
        if (std::string(argv[i]) == "--seconds" && i + 1 < argc) measureSeconds = std::atof(argv[++i]);
        if (std::string(argv[i]) == "--runs" && i + 1 < argc) runs = std::atoi(argv[++i]);
    }
    char selfPath[4096] = {};
    // readlink doesn't terminate the string; the zeroed buffer and the one byte held back do. The
    // resolved path lets the children run this same binary whatever the working directory is.
    if (readlink("/proc/self/exe", selfPath, sizeof selfPath - 1) <= 0) return 1;
    const std::string self = selfPath;

    // Measured cores from the front, the X server and the drawer on the next two when
    // there are enough; otherwise they share the measured cores.
    const auto cores = allowedCores();
    // With cores 0 to 7, the measured pair is 0,1, the helpers get 2,3 and the set of four is
    // 0,1,4,5. The set of four needs six cores because the helpers keep theirs. On a single core
    // the "pair" is just that core.
    const std::string two = coreList({cores.begin(), cores.begin() + std::min<std::size_t>(2, cores.size())});
    const bool shared = cores.size() < 4;
    const std::string helpers = shared ? coreList(cores) : coreList({cores[2], cores[3]});
    const bool four = cores.size() >= 6;
    const std::string fourSet = four ? coreList({cores[0], cores[1], cores[4], cores[5]}) : "";
    // Line buffering makes each finished row appear at once, even when the output goes to a pipe
    // or a file.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("measured on cores %s%s; Xvfb and the drawer on %s%s\n", two.c_str(),
                four ? (" and " + fourSet).c_str() : "", helpers.c_str(),
                shared ? " (shared with the measured cores: fewer than 4 cores)" : "");
    {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int c : shared ? cores : std::vector<int>{cores[2], cores[3]}) CPU_SET(c, &set);
        // Threads inherit the affinity of the thread that creates them, so this has to come before
        // a Content is made, and after allowedCores() was read above. The measured commands set
        // their own cores through taskset.
        sched_setaffinity(0, sizeof set, &set);  // the drawer thread runs here
    }

    struct Size {
        int w, h;
    };
    if (sweep || runs > 0) {
        // With --sweep, --runs is the number of rounds.
        const Size s{1920, 1080};
        Xvfb x = startXvfb(s.w, s.h, helpers);
        {
            Content content(x.display, s.w, s.h);
            if (sweep) {
                std::printf("%-6s %-10s %-7s %-6s %8s %8s %8s %10s %12s %10s\n", "cores", "preset", "threads",
                            "cabac", "fps", "p50 ms", "p99 ms", "encode ms", "cpu ms/frame", "kbit/frame");
                struct Setting {
                    std::string preset;
                    int threads, cabac;
                };
                // Fifteen settings by default: three presets, three thread counts and two entropy
                // coders make 18, less the three CABAC cases of ultrafast.
                std::vector<Setting> settings;
                for (const char* preset : {"ultrafast", "superfast", "veryfast"}) {
                    for (int threads : {1, 2, 4}) {
                        for (int cabac : {1, 0}) {
                            if (std::string(preset) == "ultrafast" && cabac) continue;  // always CAVLC
                            settings.push_back({preset, threads, cabac});
                        }
                    }
                }
                // STREAMING_BENCH_SETTINGS=preset:threads:cabac,... measures only those, in
                // turns, --runs rounds of them (a paired comparison).
                if (const char* only = std::getenv("STREAMING_BENCH_SETTINGS")) {
                    settings.clear();
                    std::string list = only;
                    for (std::size_t at = 0; at < list.size();) {
                        // After the last comma find returns npos, which min turns into the end of
                        // the list, so the final item needs no comma behind it.
                        const std::size_t end = std::min(list.find(',', at), list.size());
                        const std::string item = list.substr(at, end - at);
                        // The first and the last colon delimit the thread count, as in
                        // "superfast:2:1". An item without two separate colons is skipped.
                        const auto a = item.find(':'), b = item.rfind(':');
                        if (a != std::string::npos && b > a)
                            settings.push_back({item.substr(0, a), std::atoi(item.c_str() + a + 1),
                                                std::atoi(item.c_str() + b + 1)});
                        at = end + 1;
                    }
                }
                std::vector<std::pair<std::string, std::string>> sets{{"2", two}};
                if (four) sets.emplace_back("4", fourSet);
                // Rounds are the outer loop, so each setting is measured once before any is
                // repeated, and a slow drift of the machine spreads over all of them. Without
                // --runs there is one round.
                for (int round = 0; round < std::max(1, runs); ++round) {
                    for (const auto& [label, set] : sets) {
                        for (const Setting& st : settings) {
                            // Passing false leaves out the still-screen part, which saves 4.5 s
                            // per run; these tables don't show it.
                            const Ours o = runOurs(self, x.display, set, st.preset, st.threads, st.cabac,
                                                   measureSeconds, content, false);
                            std::printf("%-6s %-10s %-7d %-6s %8.1f %8.2f %8.2f %10.2f %12.2f %10.1f\n",
                                        label.c_str(), st.preset.c_str(), st.threads,
                                        st.cabac ? "cabac" : "cavlc", o.fps, o.p50, o.p99, o.encode,
                                        o.cpuPerFrame, o.bitsPerFrame / 1000);
                            std::fflush(stdout);
                        }
                    }
                }
            } else {
                int met = 0;
                std::printf("%-4s %8s %8s %8s %10s\n", "run", "fps", "p50 ms", "p99 ms", "kbit/frame");
                for (int i = 0; i < runs; ++i) {
                    const Ours o =
                        runOurs(self, x.display, two, "auto", 0, -1, measureSeconds, content, false);
                    // Comparisons with NAN are false, so a run whose child failed counts as
                    // missed.
                    const bool ok = o.p50 <= 8 && o.p99 <= 16.7;
                    met += ok;
                    std::printf("%-4d %8.1f %8.2f %8.2f %10.1f %s\n", i + 1, o.fps, o.p50, o.p99,
                                o.bitsPerFrame / 1000, ok ? "" : "(missed)");
                    std::fflush(stdout);
                }
                std::printf("%d of %d runs met p50 <= 8 ms and p99 <= 16.7 ms\n", met, runs);
            }
        }
        // Comes after Content's block has closed, so the drawer has already disconnected from the
        // server.
        kill(x.pid, SIGTERM);
        waitpid(x.pid, nullptr, 0);
        return 0;
    }

    // Asks the service for its choice on two cores to describe the run. The rest of the sentence
    // printed below is fixed text and has to be updated by hand when the encoder's options change.
    const auto chosen = X264CompressionService::tuningFor(2);
    std::printf(
        "2 cores: preset %s, %s, %d threads; no weighted prediction, full-pel motion search, no scene "
        "cuts; quantisers from a wall-time budget, changes at %d or coarser; reference CRF %d + VBV; %g s "
        "per run\n",
        chosen.preset.c_str(), chosen.cabac ? "CABAC" : "CAVLC", chosen.threads, chosen.changeQp,
        referenceRateFactor, measureSeconds);

    // Quality on a full page of small text, 1080p, 2 cores.
    {
        const Size s{1920, 1080};
        Xvfb x = startXvfb(s.w, s.h, helpers);
        {
            Content content(x.display, s.w, s.h);
            const std::string q = runChild(self, x.display, two, "--quality", "quality", content);
            // Runs after our child has finished, on the same cores and the same page, so the two
            // don't compete. The bit rate is the one VideoEncoder gives for this size.
            const ReferenceQuality r = runReferenceQuality(x.display, two, s.w, s.h, 2,
                                                           VideoEncoder::fullBitrateFor(s.w, s.h), content);
            std::printf("\nY PSNR on a full page of small text, 1920x1080, 2 cores (goal >= 42 dB)\n");
            std::printf("%-44s %8s %8s\n", "case", "ours", "ffmpeg");
            std::printf("%-44s %8.2f %8.2f\n", "500 ms after connecting to a still page", field(q, "connect"),
                        r.connect);
            std::printf("%-44s %8.2f %8.2f\n", "2 s after connecting", field(q, "settled"), r.settled);
            std::printf("%-44s %8.2f %8s\n", "500 ms after a keyframe request", field(q, "key"), "-");
            std::printf("%-44s %8.2f %8s\n", "500 ms after the last change", field(q, "change"), "-");
            std::printf("%-44s %8.2f %8.2f\n", "scrolling text, median", field(q, "moving"), r.moving);
            std::printf("%-44s %8.2f %8s\n", "scrolling text, 10th percentile", field(q, "movingP10"), "-");
            // "first" is counted from before start(), so it includes the "start" time given in
            // parentheses and the two must not be added.
            std::printf(
                "first decodable frame after connecting: packet after %.1f ms (%.1f ms of it starting the "
                "capture), decoded here after %.1f ms; keyframe %.0f KB; requested keyframe %.0f KB\n",
                field(q, "first"), field(q, "start"), field(q, "decoded"), field(q, "firstKB"),
                field(q, "keyKB"));
            std::printf(
                "still screen after refinement (%.0f refinement frames in all): %.3f %% of a core, %.0f "
                "bytes sent in 3 s\n\n",
                field(q, "refinements"), field(q, "stillCpu") * 100, field(q, "stillBytes"));
            std::fflush(stdout);
        }
        kill(x.pid, SIGTERM);
        waitpid(x.pid, nullptr, 0);
    }
    if (picture) return 0;

    std::printf("%-10s %-5s | %7s %7s %7s %8s %9s %8s %7s | %7s %9s %7s | %9s %9s %9s\n", "size", "cores",
                "fps", "p50 ms", "p99 ms", "enc ms", "cpu ms/f", "still %", "kbit/f", "ref fps", "ref ms/f",
                "kbit/f", "fps ratio", "cpu ratio", "bit ratio");
    for (const Size s : {Size{1920, 1080}, Size{2560, 1440}}) {
        Xvfb x = startXvfb(s.w, s.h, helpers);
        {
            Content content(x.display, s.w, s.h);
            const std::int64_t rate = VideoEncoder::fullBitrateFor(s.w, s.h);
            std::vector<std::tuple<std::string, std::string, int>> sets{{"2", two, 2}};
            if (four) sets.emplace_back("4", fourSet, 4);
            // The number n only sets the reference's threads; our child gets "auto" and derives
            // its tuning from the cores it is pinned to.
            for (const auto& [label, set, n] : sets) {
                const Ours o = runOurs(self, x.display, set, "auto", 0, -1, measureSeconds, content);
                const Reference r = runReference(x.display, set, s.w, s.h, n, rate, measureSeconds, content);
                // Ratios are ours divided by ffmpeg's, so a cpu or bit ratio below 1 means we need
                // less per frame. If either side failed, the ratio comes out as NAN.
                std::printf(
                    "%4dx%-5d %-5s | %7.1f %7.2f %7.2f %8.2f %9.2f %8.3f %7.1f | %7.1f %9.2f %7.1f | %9.2f "
                    "%9.2f "
                    "%9.2f\n",
                    s.w, s.h, label.c_str(), o.fps, o.p50, o.p99, o.encode, o.cpuPerFrame, o.still * 100,
                    o.bitsPerFrame / 1000, r.fps, r.cpuPerFrame, r.bitsPerFrame / 1000, o.fps / r.fps,
                    o.cpuPerFrame / r.cpuPerFrame, o.bitsPerFrame / r.bitsPerFrame);
                std::fflush(stdout);
            }
        }
        kill(x.pid, SIGTERM);
        waitpid(x.pid, nullptr, 0);
    }
    std::printf(
        "(the fps ratio is near 1 when both sides keep up with the 60 fps content; the cpu and bit "
        "ratios then compare the work and the size per frame)\n");
    return 0;
}
