// streaming_bench: the screen-streaming hot path, end to end, against the x264 command
// line on the same content in the same run.
//
// For each picture size it starts a private Xvfb of that size showing a full page of
// small text; the drawer scrolls it (and sweeps a box across) at 60 fps when asked.
// The measured process is pinned to 2 cores (and to 4 when there are enough), taskset:
//   latency: X11 capture -> NV12 -> x264 -> VideoPacket: time from a frame's capture to
//         its packet (p50, p99), frames per second, CPU per frame, bits per frame, and
//         CPU and bytes on a still screen;
//   quality (1080p, 2 cores): Y and RGB PSNR of the picture a decoder holds against the
//         X server's picture (XGetImage, converted with the BT.709 video-range matrix the
//         stream announces; the pointer parked in a corner, since the X server's picture
//         leaves it out), on the page of text and on an xterm page: at times after
//         connecting to a still page with the bytes sent until then, after a keyframe
//         request and after the scrolling stopped; and the median Y PSNR while it
//         scrolls, against the encoder's input (the screen has moved on by then);
//   reference: ffmpeg -f x11grab -framerate 60 ... -pix_fmt nv12 -c:v libx264 with the
//         same preset, tuning, threads and x264 options, once at CRF 20 capped by a VBV at
//         our bit rate and once at a fixed quantiser 18 (our changing frames' floor):
//         frames per second, CPU per frame, bits per frame, and its PSNR on the same
//         content.
// Xvfb and the drawer run on other cores when there are at least 4; on fewer they share
// the measured cores (the output says so), which costs the measured side time.
//
//   streaming_bench                      the full table
//   streaming_bench --runs N             N latency runs at 1080p on 2 cores, and how many
//                                        met p50 <= 8 ms and p99 <= 16.7 ms
//     [--size WxH] [--cores 1|2|4]       ... of another screen size, on 1 or 4 cores
//   streaming_bench --sweep              presets x threads x entropy coders at 1080p
//   streaming_bench --picture            only the picture quality table
//   streaming_bench --seconds N          measuring time per run (default 6)
// STREAMING_BENCH_TRACE=1 prints every frame of the measured side to stderr.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "Quorvel_Companion/streaming/screen_streamer.h"
#include "Quorvel_Companion/streaming/video_encoder.h"
#include "bench/streaming_bench/common.h"
#include "bench/streaming_bench/companion_run.h"
#include "bench/streaming_bench/measuring_child.h"
#include "bench/streaming_bench/reference_run.h"
#include "bench/streaming_bench/text_page.h"
#include "bench/streaming_bench/true_screen.h"
#include "bench/support/process_cores.h"
#include "platform/linux/x264/x264_compression_service.h"

using namespace quorvel;
using namespace quorvel::bench;

namespace {

// The picture table of one page from the quality child's line `q` (and the reference's
// figures when there are some).
void printPicture(const char* page, const std::string& q, const ReferenceQuality* r) {
    const auto both = [&](const char* name) {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f / %.2f", field(q, name),
                      field(q, (std::string(name) + "Rgb").c_str()));
        return std::string(text);
    };
    const auto pair = [](PicturePsnr p) {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f / %.2f", p.luma, p.rgb);
        return std::string(text);
    };
    std::printf(
        "\nPSNR (Y / RGB, dB) against the X server's picture on %s, 1920x1080, 2 cores (goal: Y >= 42 "
        "within 500 ms of connecting, >= 45 within 2 s)\n",
        page);
    std::printf("%-44s %15s %15s\n", "case", "ours", r ? "ffmpeg" : "");
    std::printf("%-44s %15s %15s\n", "500 ms after connecting to a still page", both("connect").c_str(),
                r ? pair(r->connect).c_str() : "");
    std::printf("%-44s %15s %15s\n", "2 s after connecting", both("settled").c_str(),
                r ? pair(r->settled).c_str() : "");
    std::printf("%-44s %15s %15s\n", "3 s after connecting", both("refined").c_str(), "");
    std::printf("%-44s %15s %15s\n", "500 ms after a keyframe request", both("key").c_str(), "");
    std::printf("%-44s %15.2f %15s\n", "2 s after a keyframe request (Y)", field(q, "key2000"), "");
    if (r) {
        std::printf("%-44s %15s %15s\n", "500 ms after the last change", both("change").c_str(), "");
        std::printf("%-44s %15.2f %15.2f\n", "scrolling text, median (Y, vs encoder input)",
                    field(q, "moving"), r->moving);
        std::printf("%-44s %15.2f %15s\n", "scrolling text, 10th percentile (same)", field(q, "movingP10"),
                    "");
    }
    std::printf("after connecting (ms: Y / RGB dB, KB sent):");
    for (int ms : {100, 200, 300, 500, 750, 1000, 1500, 2000}) {
        const auto at = q.find(" t" + std::to_string(ms) + "=");
        if (at == std::string::npos) continue;
        double y = NAN, rgb = NAN;
        long long bytes = 0;
        std::sscanf(q.c_str() + at + 3 + std::to_string(ms).size(), "%lf/%lf/%lld", &y, &rgb, &bytes);
        std::printf(" %d: %.1f / %.1f, %.0f;", ms, y, rgb, double(bytes) / 1000);
    }
    std::printf("\n");
    std::printf(
        "first decodable frame after connecting: packet after %.1f ms (%.1f ms of it starting the "
        "capture), decoded here after %.1f ms; keyframe %.0f KB; %.0f KB sent in the first 3 s; requested "
        "keyframe %.0f KB, %.0f KB with its refinement\n",
        field(q, "first"), field(q, "start"), field(q, "decoded"), field(q, "firstKB"), field(q, "refinedKB"),
        field(q, "keyKB"), field(q, "keyRefineKB"));
    std::printf(
        "still screen after refinement (%.0f refinement frames in all): %.3f %% of a core, %.0f "
        "bytes sent in 3 s\n\n",
        field(q, "refinements"), field(q, "stillCpu") * 100, field(q, "stillBytes"));
    std::fflush(stdout);
}

// A real terminal covering the screen: xterm with its default 6x13 font, showing a long
// listing, on `cores`; -1 when there is no xterm.
pid_t startTerminal(const std::string& display, int w, int h, const std::string& cores) {
    if (std::system("command -v xterm >/dev/null 2>&1") != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("DISPLAY", display.c_str(), 1);
        std::freopen("/dev/null", "w", stderr);
        const std::string geometry = std::to_string(w / 6) + "x" + std::to_string(h / 13) + "+0+0";
        execlp("taskset", "taskset", "-c", cores.c_str(), "xterm", "-geometry", geometry.c_str(), "-bw", "0",
               "+sb", "-e", "sh", "-c",
               "ls -l --color=never /usr/lib/x86_64-linux-gnu | tail -n 400 | paste - - - -; exec sleep 3600",
               (char*)nullptr);
        _exit(127);
    }
    sleepFor(1.5);  // mapped and drawn
    return pid;
}

// The latency goals of a row of the summary table (NAN where the row has none).
struct RowGoals {
    double p50 = NAN, p99 = NAN, fps = NAN;
};

RowGoals goalsFor(int width, int cores) {
    if (width == 1920 && cores == 2) return {8, 16.7, NAN};
    if (width == 2560 && cores == 2) return {NAN, 16.7, 59};
    if (width == 3840 && cores == 4) return {12, 16.7, 59};
    return {};
}

// "met", or what was missed.
std::string judge(const RowGoals& goals, const Ours& o, double cpuRatio, double qpCpuRatio) {
    std::string missed;
    const auto miss = [&](bool bad, const char* what) {
        if (bad) missed += std::string(missed.empty() ? "" : ", ") + what;
    };
    miss(o.p50 > goals.p50, "p50");
    miss(o.p99 > goals.p99, "p99");
    miss(o.fps < goals.fps, "fps");
    miss(!(cpuRatio <= 0.9), "cpu");
    miss(!(qpCpuRatio <= 0.9), "cpu vs qp");
    miss(!(o.still < 0.01), "still");
    return missed.empty() ? "met" : "missed: " + missed;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 7 && std::string(argv[1]) == "--measure") {
        return measureLatency(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atof(argv[5]),
                              std::atoi(argv[6]) != 0);
    }
    if (argc >= 2 && std::string(argv[1]) == "--quality")
        return measureQuality(!(argc >= 3 && std::string(argv[2]) == "still"));
    double measureSeconds = 6;
    bool sweep = false;
    bool picture = false;
    int runs = 0;
    int runWidth = 1920, runHeight = 1080;
    int runCores = 2;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--size" && i + 1 < argc &&
            std::sscanf(argv[++i], "%dx%d", &runWidth, &runHeight) != 2)
            return 2;
        if (std::string(argv[i]) == "--cores" && i + 1 < argc) runCores = std::atoi(argv[++i]);
        if (std::string(argv[i]) == "--sweep") sweep = true;
        if (std::string(argv[i]) == "--picture") picture = true;
        if (std::string(argv[i]) == "--seconds" && i + 1 < argc) measureSeconds = std::atof(argv[++i]);
        if (std::string(argv[i]) == "--runs" && i + 1 < argc) runs = std::atoi(argv[++i]);
    }
    char selfPath[4096] = {};
    if (readlink("/proc/self/exe", selfPath, sizeof selfPath - 1) <= 0) return 1;
    const std::string self = selfPath;

    // Measured cores from the front, the X server and the drawer on the next two when
    // there are enough; otherwise they share the measured cores.
    const auto cores = allowedCores();
    const std::string two = coreList({cores.begin(), cores.begin() + std::min<std::size_t>(2, cores.size())});
    const bool shared = cores.size() < 4;
    const std::string helpers = shared ? coreList(cores) : coreList({cores[2], cores[3]});
    const bool four = cores.size() >= 6;
    const std::string fourSet = four ? coreList({cores[0], cores[1], cores[4], cores[5]}) : "";
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("measured on cores %s%s; Xvfb and the drawer on %s%s\n", two.c_str(),
                four ? (" and " + fourSet).c_str() : "", helpers.c_str(),
                shared ? " (shared with the measured cores: fewer than 4 cores)" : "");
    {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int c : shared ? cores : std::vector<int>{cores[2], cores[3]}) CPU_SET(c, &set);
        sched_setaffinity(0, sizeof set, &set);  // the drawer thread runs here
    }

    struct Size {
        int w, h;
    };
    if (sweep || runs > 0) {
        // With --sweep, --runs is the number of rounds.
        const Size s{runWidth, runHeight};
        if ((runCores == 4 && !four) || (runCores != 1 && runCores != 2 && runCores != 4)) {
            std::printf("--cores takes 1, 2 or 4 (4 with at least 6 cores allowed)\n");
            return 2;
        }
        const std::string runSet = runCores == 4 ? fourSet : runCores == 1 ? coreList({cores[0]}) : two;
        Xvfb x = startXvfb(s.w, s.h, helpers);
        {
            TextPage content(x.display, s.w, s.h);
            if (sweep) {
                std::printf("%-6s %-10s %-7s %-6s %8s %8s %8s %10s %12s %10s\n", "cores", "preset", "threads",
                            "cabac", "fps", "p50 ms", "p99 ms", "encode ms", "cpu ms/frame", "kbit/frame");
                struct Setting {
                    std::string preset;
                    int threads, cabac;
                };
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
                        const std::size_t end = std::min(list.find(',', at), list.size());
                        const std::string item = list.substr(at, end - at);
                        const auto a = item.find(':'), b = item.rfind(':');
                        if (a != std::string::npos && b > a)
                            settings.push_back({item.substr(0, a), std::atoi(item.c_str() + a + 1),
                                                std::atoi(item.c_str() + b + 1)});
                        at = end + 1;
                    }
                }
                std::vector<std::pair<std::string, std::string>> sets{{"2", two}};
                if (four) sets.emplace_back("4", fourSet);
                for (int round = 0; round < std::max(1, runs); ++round) {
                    for (const auto& [label, set] : sets) {
                        for (const Setting& st : settings) {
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
                // The size's own goals where it has them, else the 1080p ones.
                RowGoals goals = goalsFor(s.w, runCores);
                if (std::isnan(goals.p50) && std::isnan(goals.p99)) goals = goalsFor(1920, 2);
                std::printf("%dx%d on %d cores (%s)\n", s.w, s.h, runCores, runSet.c_str());
                std::printf("%-4s %8s %8s %8s %10s %10s %8s\n", "run", "fps", "p50 ms", "p99 ms",
                            "kbit/frame", "cpu ms/f", "x264 ms");
                for (int i = 0; i < runs; ++i) {
                    const Ours o =
                        runOurs(self, x.display, runSet, "auto", 0, -1, measureSeconds, content, false);
                    const bool ok = (std::isnan(goals.p50) || o.p50 <= goals.p50) &&
                                    (std::isnan(goals.p99) || o.p99 <= goals.p99) &&
                                    (std::isnan(goals.fps) || o.fps >= goals.fps);
                    met += ok;
                    std::printf("%-4d %8.1f %8.2f %8.2f %10.1f %10.2f %8.2f %s\n", i + 1, o.fps, o.p50, o.p99,
                                o.bitsPerFrame / 1000, o.cpuPerFrame, o.encode, ok ? "" : "(missed)");
                    std::fflush(stdout);
                }
                std::string within;
                const auto add = [&](const char* what, double goal) {
                    if (std::isnan(goal)) return;
                    char part[48];
                    std::snprintf(part, sizeof part, "%s%s %g", within.empty() ? "" : ", ", what, goal);
                    within += part;
                };
                add("p50 ms <=", goals.p50);
                add("p99 ms <=", goals.p99);
                add("fps >=", goals.fps);
                std::printf("%d of %d runs met %s\n", met, runs, within.c_str());
            }
        }
        kill(x.pid, SIGTERM);
        waitpid(x.pid, nullptr, 0);
        return 0;
    }

    const auto chosen = X264CompressionService::tuningFor(2, 1920 * 1080);
    std::printf(
        "2 cores: preset %s, %s, %d threads; no weighted prediction, full-pel motion search, no scene "
        "cuts; quantisers from a wall-time budget, changes at %d or coarser; reference CRF %d + VBV; %g s "
        "per run\n",
        chosen.preset.c_str(), chosen.cabac.value_or(true) ? "CABAC" : "CAVLC", chosen.threads,
        chosen.changeQp, referenceRateFactor, measureSeconds);

    // Quality on a full page of small text, and on a terminal's page, 1080p, 2 cores.
    {
        const Size s{1920, 1080};
        Xvfb x = startXvfb(s.w, s.h, helpers);
        {
            TextPage content(x.display, s.w, s.h);
            const std::string q = runChild(self, x.display, two, "--quality", "quality", &content);
            const auto screen = grabScreen(x.display);
            const ReferenceQuality r =
                screen ? runReferenceQuality(x.display, two, s.w, s.h, 2,
                                             VideoEncoder::fullBitrateFor(s.w, s.h), content, *screen)
                       : ReferenceQuality{};
            printPicture("a full page of small text", q, &r);
        }
        kill(x.pid, SIGTERM);
        waitpid(x.pid, nullptr, 0);
    }
    {
        const Size s{1920, 1080};
        Xvfb x = startXvfb(s.w, s.h, helpers);
        const pid_t terminal = startTerminal(x.display, s.w, s.h, helpers);
        if (terminal > 0) {
            const std::string q = runChild(self, x.display, two, "--quality still", "quality", nullptr);
            printPicture("an xterm page (ls -l four abreast, 6x13 font)", q, nullptr);
            kill(terminal, SIGTERM);
            waitpid(terminal, nullptr, 0);
        } else {
            std::printf("(no xterm here: the terminal page is not measured)\n\n");
        }
        kill(x.pid, SIGTERM);
        waitpid(x.pid, nullptr, 0);
    }
    if (picture) return 0;

    std::printf("%-10s %-5s | %7s %7s %7s %8s %9s %8s %7s | %7s %9s %7s | %9s %9s %9s | %8s %7s %9s | %s\n",
                "size", "cores", "fps", "p50 ms", "p99 ms", "enc ms", "cpu ms/f", "still %", "kbit/f",
                "ref fps", "ref ms/f", "kbit/f", "fps ratio", "cpu ratio", "bit ratio", "qp ms/f", "kbit/f",
                "cpu ratio", "goals");
    for (const Size s : {Size{1920, 1080}, Size{2560, 1440}, Size{3840, 2160}}) {
        Xvfb x = startXvfb(s.w, s.h, helpers);
        {
            TextPage content(x.display, s.w, s.h);
            // A large screen is encoded scaled down, at the bit rate of the scaled size.
            const auto encoded = ScreenStreamer::captureSize(s.w, s.h, 1);
            const std::int64_t rate = VideoEncoder::fullBitrateFor(encoded.width, encoded.height);
            std::vector<std::tuple<std::string, std::string, int>> sets{{"2", two, 2}};
            if (four) sets.emplace_back("4", fourSet, 4);
            for (const auto& [label, set, n] : sets) {
                const Ours o = runOurs(self, x.display, set, "auto", 0, -1, measureSeconds, content);
                const Reference r = runReference(x.display, set, s.w, s.h, n, rate, measureSeconds, content);
                const Reference q = runReference(x.display, set, s.w, s.h, n, 0, measureSeconds, content);
                const RowGoals goals = goalsFor(s.w, n);
                const std::string verdict =
                    judge(goals, o, o.cpuPerFrame / r.cpuPerFrame, o.cpuPerFrame / q.cpuPerFrame);
                std::printf(
                    "%4dx%-5d %-5s | %7.1f %7.2f %7.2f %8.2f %9.2f %8.3f %7.1f | %7.1f %9.2f %7.1f | %9.2f "
                    "%9.2f %9.2f | %8.2f %7.1f %9.2f | %s\n",
                    s.w, s.h, label.c_str(), o.fps, o.p50, o.p99, o.encode, o.cpuPerFrame, o.still * 100,
                    o.bitsPerFrame / 1000, r.fps, r.cpuPerFrame, r.bitsPerFrame / 1000, o.fps / r.fps,
                    o.cpuPerFrame / r.cpuPerFrame, o.bitsPerFrame / r.bitsPerFrame, q.cpuPerFrame,
                    q.bitsPerFrame / 1000, o.cpuPerFrame / q.cpuPerFrame, verdict.c_str());
                std::fflush(stdout);
            }
        }
        kill(x.pid, SIGTERM);
        waitpid(x.pid, nullptr, 0);
    }
    std::printf(
        "(the fps ratio is near 1 when both sides keep up with the 60 fps content; the cpu and bit "
        "ratios then compare the work and the size per frame; a 3840x2160 screen is encoded at "
        "2560x1440 by both; goals: every row CPU <= 0.9 of both references and a still screen < 1 %% "
        "of a core; 1920x1080 on 2 cores p50 <= 8 and p99 <= 16.7 ms; 2560x1440 on 2 cores p99 <= 16.7 "
        "ms at 60 fps (>= 59); 3840x2160 on 4 cores p50 <= 12 and p99 <= 16.7 ms at 60 fps)\n");
    return 0;
}
