// wayland_bench: the Wayland capture path against the X11 one, in the same run, on the
// same moving content (a page of text scrolling and a box sweeping across, drawn by an
// X client at 60 fps).
//
//   X11:     a private Xvfb 1920x1080; X11ScreenCapture -> NV12 -> x264 -> VideoPacket.
//   Wayland: a private headless sway 1920x1080 with PipeWire and xdg-desktop-portal-wlr
//            (tests/platform/linux/wayland/sway-session.sh); the content is drawn on its
//            Xwayland; WaylandScreenCapture (ScreenCast portal, PipeWire) -> NV12 ->
//            x264 -> VideoPacket.
// Each measured process is pinned to 2 cores (taskset); the servers and the content run
// on other cores. Printed: frames per second, time from a frame's capture to its packet
// (p50, p99), CPU per frame, CPU on a still screen, and the Wayland / X11 ratios. The
// goal: within 1.2x of the X11 path, and a still screen under 1 % of a core.
//
//   wayland_bench [--seconds N]          measuring time per run (default 6)
#include <X11/Xlib.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Quorvel_Companion/streaming/screen_streamer.h"
#include "bench/support/process_cores.h"
#include "bench/support/process_usage.h"
#include "bench/support/x_server.h"
#include "platform/linux/wayland/portal_access.h"
#include "platform/linux/wayland/wayland_screen_capture.h"
#include "platform/linux/x11/x11_screen_capture.h"
#include "platform/linux/x264/x264_compression_service.h"

namespace {

using namespace quorvel;
using bench::allowedCores;
using bench::coreList;
using bench::cpuSeconds;
using Clock = std::chrono::steady_clock;

// --- the measuring child -------------------------------------------------------------

int measure(bool wayland, double seconds) {
    // The packet callback below captures these locals by reference and may run on another thread,
    // so they are declared before the streamer and outlive it. The lock guards the latency list;
    // the two atomics need none.
    std::mutex lock;
    std::vector<double> latencies;
    std::atomic<bool> recording{false};
    std::atomic<long> packets{0};
    std::shared_ptr<ScreenCapture> capture;
    if (wayland)
        capture = std::make_shared<WaylandScreenCapture>(std::make_shared<PortalAccess>(nullptr, false));
    else
        capture = std::make_shared<X11ScreenCapture>();
    auto streamer = ScreenStreamer::create(
        capture, nullptr, std::make_shared<X264CompressionService>(), nullptr,
        [&](VideoPacket p) {
            const double ms = double(HostClock::system()->nowMicros() - p.timestampMicros) / 1000.0;
            // Packets from the warm-up and from the still phase are dropped here, so the rate, the
            // percentiles and the CPU per frame all cover the same window.
            if (!recording) return;
            packets++;
            std::lock_guard g(lock);
            latencies.push_back(ms);
        },
        nullptr, nullptr);
    try {
        streamer->start(std::nullopt);
    } catch (const std::exception& e) {
        // The parent recognises the "error " prefix and shows the rest of the line as the reason;
        // it doesn't look at the exit status.
        std::printf("error %s\n", e.what());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));  // warm-up
    recording = true;
    // Sampled after the warm-up, so start-up cost stays out of the figure. It counts all threads
    // of this process but not the X server, the compositor or PipeWire's own processes.
    const double cpu0 = cpuSeconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    recording = false;
    // The real elapsed time is used because a sleep can overrun the time asked for.
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpuSeconds() - cpu0;

    std::printf("pause\n");  // the parent stops the content: a still screen
    // Stdout is a pipe here and therefore block-buffered. Without the flush the parent would read
    // "pause" only at exit, and the still phase would be measured on moving content.
    std::fflush(stdout);
    // Gives the parent time to read the line and stop the drawing, and lets the last moving frames
    // pass through before the CPU is sampled again.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const double stillCpu0 = cpuSeconds();
    const auto s0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // A fraction of one core: 0.03 CPU seconds over 3 s gives 0.01, which main() prints as 1 %.
    const double still =
        (cpuSeconds() - stillCpu0) / std::chrono::duration<double>(Clock::now() - s0).count();
    streamer->stop();
    streamer->queue().sync([] {});

    std::lock_guard g(lock);
    std::sort(latencies.begin(), latencies.end());
    // Takes the sample at index floor(q * n) of the sorted list, kept inside it by the min: with
    // 360 samples p50 is index 180 and p99 index 356. NAN, for no samples, is printed as text that
    // the parent's %lf reads back.
    const auto pct = [&](double q) {
        return latencies.empty()
                   ? NAN
                   : latencies[std::min(latencies.size() - 1, std::size_t(q * double(latencies.size())))];
    };
    const double frames = double(packets.load());
    // run() parses this line with the same names in the same order, so both formats must change
    // together. For example, 360 packets in 6 s are 60 fps, and 1.8 CPU seconds over them are 5 ms
    // per frame.
    std::printf("result fps=%.2f p50=%.3f p99=%.3f cpuPerFrame=%.3f still=%.5f\n", frames / elapsed, pct(0.5),
                pct(0.99), frames > 0 ? cpu / frames * 1000.0 : NAN, still);
    return 0;
}

// --- the parent ----------------------------------------------------------------------

// Scrolls a page of text and sweeps a box across an X display, about 60 times a second.
class Content {
public:
    Content(std::string display, int width, int height) : width_(width), height_(height) {
        // The thread gets its own copy of the name, since the parameter is gone once the
        // constructor returns. It also holds `this`, so the object has to stay where it is.
        thread_ = std::thread([this, display] { run(display); });
    }
    // The drawing loop checks the flag once per tick, paused or not, so the join normally takes
    // about one frame; while run() is still trying to connect it can take up to 5 s.
    ~Content() {
        stop_ = true;
        thread_.join();
    }
    void pause(bool paused) { paused_ = paused; }

private:
    void run(const std::string& name) {
        Display* d = nullptr;
        // The server may not accept connections yet, so this tries 100 times, 50 ms apart.
        for (int i = 0; i < 100 && !d; ++i) {
            d = XOpenDisplay(name.c_str());
            if (!d) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!d) return;
        const int screen = DefaultScreen(d);
        XSetWindowAttributes a{};
        // Keeps a window manager from placing or resizing the window, so it covers the screen from
        // the top left corner at exactly the size asked for.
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
            // The deadline advances by a fixed step instead of being taken from the current time,
            // so the time spent drawing doesn't lower the rate.
            next += std::chrono::microseconds(16'667);
            std::this_thread::sleep_until(next);
            // The deadline keeps moving during a pause, so there is no burst of late frames
            // afterwards, while `tick` stands still and the motion resumes where it stopped.
            if (paused_) continue;
            // Scrolls the window up by 4 pixels; the next fill clears the 4 rows this leaves stale
            // at the bottom.
            XCopyArea(d, w, w, gc, 0, 4, unsigned(width_), unsigned(height_ - 4), 0, 0);
            XSetForeground(d, gc, WhitePixel(d, screen));
            XFillRectangle(d, w, gc, 0, height_ - 4, unsigned(width_), 4);
            XSetForeground(d, gc, 0x202020);
            // Four ticks scroll 16 pixels, which is the distance between lines of text.
            if (tick % 4 == 0) {
                // Counts 6 pixels per character, so a width of 1920 takes at least 314. The
                // starting offset changes from line to line so that neighbours differ, and being
                // at most 19 it never yields an empty piece, which would make the loop endless.
                std::string line;
                while (int(line.size()) * 6 < width_ - 40) line += words.substr(std::size_t(tick / 4) % 20);
                XDrawString(d, w, gc, 10, height_ - 4, line.data(), int(line.size()));
            }
            // The box moves 12 pixels per tick and starts over after about 143 ticks at width
            // 1920. The max keeps the divisor positive for windows of 200 pixels or less.
            const int bx = int((tick * 12) % std::max(1, width_ - 200));
            XSetForeground(d, gc, 0x3070C0 + unsigned(tick % 64));
            XFillRectangle(d, w, gc, bx, height_ / 3, 200, 150);
            // Waits until the server has handled this frame's requests, so they can't pile up when
            // it is slower than the loop.
            XSync(d, False);
            ++tick;
        }
        XCloseDisplay(d);
    }
    int width_, height_;
    // Set by the main thread and read by the drawing thread.
    std::atomic<bool> stop_{false}, paused_{false};
    std::thread thread_;
};

// The figures start as NAN so that a child which ended without a result line can be told from one
// that measured zero; main() tests fps for this.
struct Result {
    double fps = NAN, p50 = NAN, p99 = NAN, cpuPerFrame = NAN, still = NAN;
    std::string error;
};

// Runs this same program again as a pinned child and reads its report line by line until it ends.
// `env` is put in front of the shell command as it stands. The content is paused when the child
// asks for it and set moving again before returning.
Result run(const std::string& self, const std::string& env, const std::string& cores, bool wayland,
           double seconds, Content& content) {
    const std::string cmd = env + " taskset -c " + cores + " '" + self + "' --measure " +
                            (wayland ? "wayland" : "x11") + " " + std::to_string(seconds);
    FILE* child = popen(cmd.c_str(), "r");
    Result r;
    char line[512];
    while (child && std::fgets(line, sizeof line, child)) {
        if (std::strncmp(line, "pause", 5) == 0) content.pause(true);
        if (std::strncmp(line, "error ", 6) == 0) r.error = line + 6;
        if (std::strncmp(line, "result", 6) == 0)
            std::sscanf(line, "result fps=%lf p50=%lf p99=%lf cpuPerFrame=%lf still=%lf", &r.fps, &r.p50,
                        &r.p99, &r.cpuPerFrame, &r.still);
    }
    // Waits for the child to exit, so two measurements never overlap.
    if (child) pclose(child);
    content.pause(false);
    return r;
}

// The variables a launcher wrote, once it wrote READY; empty on failure.
std::string waitForSession(const std::string& envFile, std::string& reason) {
    // Polls for up to 20 s (400 times 50 ms). Each round reads the file from the start into a
    // fresh string, so a half-written file is never returned: only READY completes it.
    for (int i = 0; i < 400; ++i) {
        std::ifstream in(envFile);
        std::string line, env;
        while (std::getline(in, line)) {
            if (line == "READY") return env;
            if (line.starts_with("UNAVAILABLE ") || line.starts_with("UNSUPPORTED ")) {
                reason = line;
                return {};
            }
            // Each variable is put in single quotes so that the shell keeps a value with spaces in
            // one piece.
            if (line.find('=') != std::string::npos) env += "'" + line + "' ";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    reason = "the session did not start";
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    // The child's entry, used by run(). It has to come before everything below, or each child
    // would start servers of its own.
    if (argc >= 4 && std::string(argv[1]) == "--measure")
        return measure(std::string(argv[2]) == "wayland", std::atof(argv[3]));
    double seconds = 6;
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
    char selfPath[4096] = {};
    // readlink adds no terminator; the zeroed buffer and the byte held back provide it.
    if (readlink("/proc/self/exe", selfPath, sizeof selfPath - 1) <= 0) return 1;
    const std::string self = selfPath;
    const auto cores = allowedCores();
    if (cores.size() < 6) {
        std::printf("wayland_bench needs 6 cores (2 measured, the rest for the servers and the content)\n");
        return 0;
    }
    // These index the list of allowed cores and are not core numbers themselves: with 0,1,4,5,8,9
    // allowed, the measured pair is 4,5 and the helpers get 8,9. Six entries are the fewest that
    // keep the pairs apart and leave the first two free.
    const std::string measured = std::to_string(cores[2]) + "," + std::to_string(cores[3]);
    const std::string helpers = std::to_string(cores[cores.size() - 2]) + "," + std::to_string(cores.back());

    // The X11 path on a private Xvfb.
    auto xvfb = quorvel::bench::startXServer("1920x1080", {cores[cores.size() - 2], cores.back()},
                                             {"-nolisten", "tcp"}, "");
    if (!xvfb) {
        std::printf("wayland_bench: Xvfb did not start\n");
        return 1;
    }
    const std::string xDisplay = xvfb->display;
    Result x11;
    {
        Content content(xDisplay, 1920, 1080);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        x11 = run(self, "DISPLAY=" + xDisplay, measured, false, seconds, content);
    }
    // The content's scope has closed by now, so its X connection is gone. Were it still open,
    // Xlib's default handler would end this whole program when the server went away.
    quorvel::bench::stopXServer(*xvfb);

    // The Wayland path on a private headless sway; the content on its Xwayland.
    char dir[] = "/tmp/wayland-bench.XXXXXX";
    if (!mkdtemp(dir)) return 1;
    const std::string envFile = std::string(dir) + "/session.env";
    const std::string launcher = "taskset -c " + helpers + " '" + QUORVEL_SOURCE_DIR +
                                 "/tests/platform/linux/wayland/sway-session.sh' '" + envFile +
                                 "' --portal 2>/dev/null";
    // Opened for writing, so the launcher's standard input stays open until pclose. Its processes
    // inherit the helper cores from taskset.
    FILE* session = popen(launcher.c_str(), "w");
    std::string reason;
    const std::string env = session ? waitForSession(envFile, reason) : std::string();
    Result wl;
    if (!env.empty()) {
        // sway starts Xwayland for its clients; one of them tells where it is.
        const std::string displayFile = std::string(dir) + "/xdisplay";
        // The escaped dollar sign passes through the shell started here, so DISPLAY is expanded by
        // the one sway starts and names its Xwayland, not this program's display.
        std::system(
            ("env " + env + " swaymsg exec \"echo \\$DISPLAY > " + displayFile + "\" >/dev/null").c_str());
        std::string xwayland;
        // The command runs inside sway on its own time, so the file may appear, or be filled, only
        // later; this waits up to 5 s.
        for (int i = 0; i < 100 && xwayland.empty(); ++i) {
            std::ifstream in(displayFile);
            std::getline(in, xwayland);
            if (xwayland.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (xwayland.empty()) {
            reason = "sway has no Xwayland for the content";
        } else {
            Content content(xwayland, 1920, 1080);
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
            // The leading "env" is needed because a shell doesn't take a quoted 'NAME=value' as an
            // assignment; the plain DISPLAY= of the X11 run works without it.
            wl = run(self, "env " + env, measured, true, seconds, content);
        }
    }
    // Closes the launcher's input and waits for it to exit, before the directory with the
    // session's files is removed.
    if (session) pclose(session);
    std::filesystem::remove_all(dir);

    std::printf("1920x1080, 2 cores, %g s per run\n", seconds);
    std::printf("%-8s | %7s %8s %8s %10s %8s\n", "path", "fps", "p50 ms", "p99 ms", "cpu ms/f", "still %");
    std::printf("%-8s | %7.1f %8.2f %8.2f %10.2f %8.3f\n", "X11", x11.fps, x11.p50, x11.p99, x11.cpuPerFrame,
                x11.still * 100);
    // Covers a session that never got ready, an error the child reported and a child without a
    // result. The child's own message takes precedence, and the exit status stays 0 because the
    // X11 row is still valid.
    if (env.empty() || !wl.error.empty() || std::isnan(wl.fps)) {
        std::printf("Wayland  | not measured: %s\n", !wl.error.empty() ? wl.error.c_str() : reason.c_str());
        return 0;
    }
    std::printf("%-8s | %7.1f %8.2f %8.2f %10.2f %8.3f\n", "Wayland", wl.fps, wl.p50, wl.p99, wl.cpuPerFrame,
                wl.still * 100);
    // A ratio above 1 means Wayland costs more: 6 ms against 5 ms prints 1.20. The goals are only
    // printed; missing them doesn't change the exit status.
    std::printf(
        "ratios Wayland / X11: p50 %.2f, p99 %.2f, cpu per frame %.2f (goal <= 1.2); still %.3f %% of a core "
        "(goal < 1 %%)\n",
        wl.p50 / x11.p50, wl.p99 / x11.p99, wl.cpuPerFrame / x11.cpuPerFrame, wl.still * 100);
    return 0;
}
