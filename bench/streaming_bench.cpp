// streaming_bench: the screen-streaming hot path, end to end, against the x264 command
// line on the same content in the same run.
//
// For each picture size it starts a private Xvfb of that size with moving content
// (a page of text scrolling and a box sweeping across, redrawn at 60 fps), then, pinned
// to 2 and to 4 cores (taskset), measures:
//   ours: X11 capture -> NV12 -> x264 -> VideoPacket: time from a frame's capture to its
//         packet (p50, p99), frames per second, CPU per frame, and CPU on a still screen;
//   reference: ffmpeg -f x11grab -framerate 60 ... -c:v libx264 -preset <ours>
//         -tune zerolatency -bf 0 -g 600 -b:v <our rate>: frames per second, CPU per frame.
// Xvfb and the content drawer run on cores outside the measured set.
//
//   streaming_bench                      the full table
//   streaming_bench --sweep              presets x thread counts at 1920x1080
//   streaming_bench --seconds N          measuring time per run (default 6)
#include <X11/Xlib.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Quorvel_Companion/streaming/screen_streamer.h"
#include "Quorvel_Companion/streaming/video_encoder.h"
#include "platform/linux/x11/x11_screen_capture.h"
#include "platform/linux/x264/x264_compression_service.h"

namespace {

using namespace quorvel;
using Clock = std::chrono::steady_clock;

double cpuSeconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::vector<int> allowedCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    std::vector<int> cores;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &set)) cores.push_back(i);
    return cores;
}

std::string coreList(const std::vector<int>& cores) {
    std::string s;
    for (int c : cores) s += (s.empty() ? "" : ",") + std::to_string(c);
    return s;
}

// --- the measuring child: ours -------------------------------------------------------

// Times each encodeFrame call of the real session, to split the latency.
class TimedService final : public CompressionService {
public:
    TimedService(std::shared_ptr<CompressionService> inner, std::vector<double>& times, std::mutex& lock)
        : inner_(std::move(inner)), times_(times), lock_(lock) {}
    std::unique_ptr<CompressionSession> makeSession(std::int32_t w, std::int32_t h, bool low) override {
        auto s = inner_->makeSession(w, h, low);
        return s ? std::make_unique<Session>(std::move(s), times_, lock_) : nullptr;
    }

private:
    class Session final : public CompressionSession {
    public:
        Session(std::unique_ptr<CompressionSession> s, std::vector<double>& t, std::mutex& l)
            : s_(std::move(s)), t_(t), l_(l) {}
        bool setRealTime(bool v) override { return s_->setRealTime(v); }
        bool setProfileLevel(H264ProfileLevel v) override { return s_->setProfileLevel(v); }
        bool setAllowFrameReordering(bool v) override { return s_->setAllowFrameReordering(v); }
        bool setMaxKeyFrameInterval(int v) override { return s_->setMaxKeyFrameInterval(v); }
        bool setExpectedFrameRate(double v) override { return s_->setExpectedFrameRate(v); }
        bool setAverageBitRate(std::int64_t v) override { return s_->setAverageBitRate(v); }
        bool prepareToEncodeFrames() override { return s_->prepareToEncodeFrames(); }
        void invalidate() override { s_->invalidate(); }
        void encodeFrame(const PixelBufferRef& f, MediaTime t, bool k, OutputHandler h) override {
            const auto t0 = Clock::now();
            s_->encodeFrame(f, t, k, std::move(h));
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            std::lock_guard g(l_);
            t_.push_back(ms);
        }

    private:
        std::unique_ptr<CompressionSession> s_;
        std::vector<double>& t_;
        std::mutex& l_;
    };
    std::shared_ptr<CompressionService> inner_;
    std::vector<double>& times_;
    std::mutex& lock_;
};

int measureOurs(int width, int height, const std::string& preset, int threads, double seconds) {
    std::mutex lock;
    std::vector<double> latencies, encodeTimes;
    std::atomic<bool> recording{false};
    std::atomic<long> packets{0};
    X264CompressionService::Tuning tuning;
    tuning.preset = preset;
    tuning.threads = threads;
    auto streamer = ScreenStreamer::create(
        std::make_shared<X11ScreenCapture>(), nullptr,
        std::make_shared<TimedService>(std::make_shared<X264CompressionService>(tuning), encodeTimes, lock),
        nullptr,
        [&](VideoPacket p) {
            const double ms = double(HostClock::system()->nowMicros() - p.timestampMicros) / 1000.0;
            if (!recording) return;
            packets++;
            std::lock_guard g(lock);
            latencies.push_back(ms);
        },
        nullptr, nullptr);
    const DisplayInfo info = streamer->start(std::nullopt);
    if (info.pixelWidth != width || info.pixelHeight != height) {
        std::fprintf(stderr, "captured %lldx%lld, expected %dx%d\n", (long long)info.pixelWidth,
                     (long long)info.pixelHeight, width, height);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));  // warm-up
    {
        std::lock_guard g(lock);
        encodeTimes.clear();
    }
    recording = true;
    const double cpu0 = cpuSeconds(RUSAGE_SELF);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    recording = false;
    std::vector<double> encodes;
    {
        std::lock_guard g(lock);
        encodes = encodeTimes;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpuSeconds(RUSAGE_SELF) - cpu0;

    // The parent stops the content; measure a still screen.
    std::printf("pause\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const double stillCpu0 = cpuSeconds(RUSAGE_SELF);
    const auto s0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double stillCpu =
        (cpuSeconds(RUSAGE_SELF) - stillCpu0) / std::chrono::duration<double>(Clock::now() - s0).count();
    streamer->stop();
    streamer->queue().sync([] {});

    std::lock_guard g(lock);
    std::sort(latencies.begin(), latencies.end());
    const auto pct = [&](double q) {
        return latencies.empty()
                   ? NAN
                   : latencies[std::min(latencies.size() - 1, std::size_t(q * double(latencies.size())))];
    };
    const double frames = double(packets.load());
    std::sort(encodes.begin(), encodes.end());
    const double encodeP50 = encodes.empty() ? NAN : encodes[encodes.size() / 2];
    std::printf("result fps=%.2f p50=%.3f p99=%.3f cpuPerFrame=%.3f cpuCores=%.3f still=%.5f encode=%.3f\n",
                frames / elapsed, pct(0.50), pct(0.99), frames > 0 ? cpu / frames * 1000.0 : NAN,
                cpu / elapsed, stillCpu, encodeP50);
    return 0;
}

// --- the parent: X server, content, children ----------------------------------------

struct Xvfb {
    pid_t pid = -1;
    std::string display;
};

Xvfb startXvfb(int width, int height, const std::string& cores) {
    int fds[2];
    if (pipe(fds) != 0) std::exit(1);
    Xvfb x;
    x.pid = fork();
    if (x.pid == 0) {
        dup2(fds[1], 3);
        const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
        std::freopen("/dev/null", "w", stderr);
        execlp("taskset", "taskset", "-c", cores.c_str(), "Xvfb", "-displayfd", "3", "-screen", "0",
               screen.c_str(), "-nolisten", "tcp", "+extension", "RANDR", (char*)nullptr);
        _exit(127);
    }
    close(fds[1]);
    char buf[32] = {};
    std::size_t n = 0;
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

// Scrolls a page of text and sweeps a box across the screen, about 60 times a second.
class Content {
public:
    Content(const std::string& display, int width, int height) : width_(width), height_(height) {
        thread_ = std::thread([this, display] { run(display); });
    }
    ~Content() {
        stop_ = true;
        thread_.join();
    }
    void pause(bool paused) { paused_ = paused; }

private:
    void run(const std::string& name) {
        Display* d = XOpenDisplay(name.c_str());
        if (!d) return;
        const int screen = DefaultScreen(d);
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.background_pixel = WhitePixel(d, screen);
        Window w =
            XCreateWindow(d, RootWindow(d, screen), 0, 0, unsigned(width_), unsigned(height_), 0,
                          CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
        XMapRaised(d, w);
        GC gc = XCreateGC(d, w, 0, nullptr);
        const std::string words =
            "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor ";
        long tick = 0;
        auto next = Clock::now();
        while (!stop_) {
            next += std::chrono::microseconds(16'667);
            std::this_thread::sleep_until(next);
            if (paused_) continue;
            // Scroll the page up by 4 pixels and write the uncovered line.
            XCopyArea(d, w, w, gc, 0, 4, unsigned(width_), unsigned(height_ - 4), 0, 0);
            XSetForeground(d, gc, WhitePixel(d, screen));
            XFillRectangle(d, w, gc, 0, height_ - 4, unsigned(width_), 4);
            XSetForeground(d, gc, 0x202020);
            if (tick % 4 == 0) {
                std::string line;
                while (int(line.size()) * 6 < width_ - 40) line += words.substr(std::size_t(tick / 4) % 20);
                XDrawString(d, w, gc, 10, height_ - 4, line.data(), int(line.size()));
            }
            // A coloured box sweeping across.
            const int bx = int((tick * 12) % std::max(1, width_ - 200));
            XSetForeground(d, gc, 0x3070C0 + unsigned(tick % 64));
            XFillRectangle(d, w, gc, bx, height_ / 3, 200, 150);
            XSync(d, False);
            ++tick;
        }
        XCloseDisplay(d);
    }

    int width_, height_;
    std::atomic<bool> stop_{false}, paused_{false};
    std::thread thread_;
};

struct Ours {
    double fps = NAN, p50 = NAN, p99 = NAN, cpuPerFrame = NAN, cpuCores = NAN, still = NAN, encode = NAN;
};

Ours runOurs(const std::string& self, const std::string& display, const std::string& cores, int w, int h,
             const std::string& preset, int threads, double seconds, Content& content) {
    const std::string cmd = "DISPLAY=" + display + " taskset -c " + cores + " '" + self + "' --measure " +
                            std::to_string(w) + " " + std::to_string(h) + " " + preset + " " +
                            std::to_string(threads) + " " + std::to_string(seconds);
    FILE* child = popen(cmd.c_str(), "r");
    Ours o;
    char line[512];
    while (child && std::fgets(line, sizeof line, child)) {
        if (std::strncmp(line, "pause", 5) == 0) content.pause(true);
        if (std::strncmp(line, "result", 6) == 0) {
            std::sscanf(line,
                        "result fps=%lf p50=%lf p99=%lf cpuPerFrame=%lf cpuCores=%lf still=%lf encode=%lf",
                        &o.fps, &o.p50, &o.p99, &o.cpuPerFrame, &o.cpuCores, &o.still, &o.encode);
        }
    }
    if (child) pclose(child);
    content.pause(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return o;
}

struct Reference {
    double fps = NAN, cpuPerFrame = NAN, cpuCores = NAN;
};

Reference runReference(const std::string& display, const std::string& cores, int w, int h,
                       const std::string& preset, std::int64_t bitrate, double seconds) {
    const double total = seconds + 1;
    const std::string cmd =
        "taskset -c " + cores +
        " ffmpeg -hide_banner -nostdin -loglevel error -stats -f x11grab -framerate 60 -video_size " +
        std::to_string(w) + "x" + std::to_string(h) + " -i " + display + "+0,0 -t " + std::to_string(total) +
        " -c:v libx264 -preset " + preset + " -tune zerolatency -bf 0 -g 600 -b:v " +
        std::to_string(bitrate) + " -f null - 2>&1";
    const double cpu0 = cpuSeconds(RUSAGE_CHILDREN);
    const auto t0 = Clock::now();
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    std::size_t n;
    while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (p) pclose(p);
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpuSeconds(RUSAGE_CHILDREN) - cpu0;
    long frames = 0;
    for (std::size_t at = out.find("frame="); at != std::string::npos; at = out.find("frame=", at + 1)) {
        frames = std::atol(out.c_str() + at + 6 + std::strspn(out.c_str() + at + 6, " "));
    }
    Reference r;
    if (frames > 0) {
        r.fps = double(frames) / total;
        r.cpuPerFrame = cpu / double(frames) * 1000.0;
        r.cpuCores = cpu / elapsed;
    }
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 7 && std::string(argv[1]) == "--measure") {
        return measureOurs(std::atoi(argv[2]), std::atoi(argv[3]), argv[4], std::atoi(argv[5]),
                           std::atof(argv[6]));
    }
    double seconds = 6;
    bool sweep = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--sweep") sweep = true;
        if (std::string(argv[i]) == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
    }
    char selfPath[4096] = {};
    if (readlink("/proc/self/exe", selfPath, sizeof selfPath - 1) <= 0) return 1;
    const std::string self = selfPath;

    const auto cores = allowedCores();
    if (cores.size() < 8) {
        std::printf("streaming_bench needs 8 cores (4 measured, the rest for the X server and content)\n");
        return 0;
    }
    // Measured cores from the front, the X server and the content from the back.
    const std::string two = coreList({cores[2], cores[3]});
    const std::string four = coreList({cores[2], cores[3], cores[4], cores[5]});
    const std::string helpers = coreList({cores[cores.size() - 2], cores[cores.size() - 1]});
    {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cores[cores.size() - 2], &set);
        CPU_SET(cores[cores.size() - 1], &set);
        sched_setaffinity(0, sizeof set, &set);  // the content thread runs here
    }

    struct Size {
        int w, h;
    };
    const std::string chosenPreset = X264CompressionService::Tuning{}.preset;
    if (sweep) {
        const Size s{1920, 1080};
        Xvfb x = startXvfb(s.w, s.h, helpers);
        {
            Content content(x.display, s.w, s.h);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            std::printf("%-6s %-10s %-7s %8s %8s %8s %10s %12s\n", "cores", "preset", "threads", "fps",
                        "p50 ms", "p99 ms", "encode ms", "cpu ms/frame");
            for (const auto& [label, set] : {std::pair{"2", two}, std::pair{"4", four}}) {
                for (const char* preset : {"ultrafast", "superfast", "veryfast"}) {
                    for (int threads : {1, 2, 4}) {
                        const Ours o =
                            runOurs(self, x.display, set, s.w, s.h, preset, threads, seconds, content);
                        std::printf("%-6s %-10s %-7d %8.1f %8.2f %8.2f %10.2f %12.2f\n", label, preset,
                                    threads, o.fps, o.p50, o.p99, o.encode, o.cpuPerFrame);
                        std::fflush(stdout);
                    }
                }
            }
        }
        kill(x.pid, SIGTERM);
        waitpid(x.pid, nullptr, 0);
        return 0;
    }

    std::printf(
        "preset %s with no weighted prediction, full-pel motion search, no scene cuts, "
        "CRF %g capped by the VBV; threads = min(cores, 4); %g s per run\n",
        chosenPreset.c_str(), X264CompressionService::Tuning{}.rateFactor, seconds);
    std::printf("%-10s %-5s | %7s %7s %7s %8s %9s %8s | %7s %9s | %9s %9s\n", "size", "cores", "fps",
                "p50 ms", "p99 ms", "enc ms", "cpu ms/f", "still %", "ref fps", "ref ms/f", "fps ratio",
                "cpu ratio");
    for (const Size s : {Size{1920, 1080}, Size{2560, 1440}}) {
        Xvfb x = startXvfb(s.w, s.h, helpers);
        {
            Content content(x.display, s.w, s.h);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            const std::int64_t rate = VideoEncoder::fullBitrateFor(s.w, s.h);
            for (const auto& [label, set] : {std::pair{"2", two}, std::pair{"4", four}}) {
                const Ours o = runOurs(self, x.display, set, s.w, s.h, chosenPreset, 0, seconds, content);
                const Reference r = runReference(x.display, set, s.w, s.h, chosenPreset, rate, seconds);
                std::printf(
                    "%4dx%-5d %-5s | %7.1f %7.2f %7.2f %8.2f %9.2f %8.3f | %7.1f %9.2f | %9.2f %9.2f\n", s.w,
                    s.h, label, o.fps, o.p50, o.p99, o.encode, o.cpuPerFrame, o.still * 100, r.fps,
                    r.cpuPerFrame, o.fps / r.fps, o.cpuPerFrame / r.cpuPerFrame);
                std::fflush(stdout);
            }
        }
        kill(x.pid, SIGTERM);
        waitpid(x.pid, nullptr, 0);
    }
    return 0;
}
