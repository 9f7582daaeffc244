// Glass to glass: from a change on the screen to the client's decoded picture showing it.
//
// A drawer window covers a private Xvfb screen and, 60 times a second, stamps a counter
// as a row of large black and white blocks (12 bits and a 4-bit check) and moves a bar;
// the time of each stamp is kept once XSync returns. A client in this process (the
// `quorvel` client's session and H.264 decoder) connects to the real companion program,
// decodes every frame and reads the counter back; the first picture showing a counter
// gives one sample. Two reference peers run on the same screen, read the same way, with
// the companion's x264 settings for the row's core count: GStreamer (ximagesrc ->
// x264enc -> RTP over TCP -> avdec_h264) and ffmpeg (x11grab -> libx264 -> MPEG-TS over
// TCP -> a reader without probing or buffering). Each row takes several runs of the three
// in turns, since a grabber on a fixed tick locks to the drawer's 60 Hz phase for a whole
// run, and prints min / median / max over the runs.
// Everything runs inside a private network namespace (the companion's fixed port and the
// peers' port never meet another run's). The cores come from this process's affinity
// mask (taskset): an n-core row runs the companion, or the peer's grabber and encoder, on
// the first n; the X server, the drawer, the clients and the peers' receivers run on the
// cores beyond the largest n (or share them all when there are no more).
//
// Run: scripts/test-env build/bench/glass_to_glass_bench   (needs root for the namespace)
// QUORVEL_BENCH_SIZES=1280x720,1920x1080,2560x1440  QUORVEL_BENCH_CORES=2,4
// QUORVEL_BENCH_FRAMES=600  QUORVEL_BENCH_LOAD=1920x1080 (the size with the mixed load and the soak)
// QUORVEL_BENCH_SOAK_SECONDS=60 (1800 for the full soak)  QUORVEL_BENCH_RUNS=3 (runs per row)
//   e.g. taskset -c 8-13 scripts/test-env build/bench/glass_to_glass_bench

#include <X11/Xlib.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/glass_to_glass_bench/child_process.h"
#include "bench/glass_to_glass_bench/companion_run.h"
#include "bench/glass_to_glass_bench/reference_run.h"
#include "bench/glass_to_glass_bench/result.h"
#include "bench/support/process_cores.h"
#include "bench/support/statistics.h"
#include "tests/support/privileged.h"

namespace {

using namespace quorvel::bench;
using namespace std::chrono_literals;

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream s(text);
    for (std::string item; std::getline(s, item, ',');)
        if (!item.empty()) out.push_back(item);
    return out;
}

}  // namespace

// The verdict of a soak: resident memory at the end within 5 % of what it was after the
// warm-up (the first minute, or the first 30 s of a shorter soak), and frames in every
// interval. Prints it; true when both hold.
bool soakHolds(const std::vector<Result::SoakRow>& rows) {
    if (rows.empty()) {
        std::printf("Soak: no rows\n");
        return false;
    }
    const int warmUp = rows.back().second >= 120 ? 60 : 30;
    const Result::SoakRow* base = &rows.front();
    for (const auto& row : rows)
        if (row.second <= warmUp) base = &row;
    const double growth = rows.back().rssMB / base->rssMB;
    const bool flowing =
        std::all_of(rows.begin(), rows.end(), [](const auto& row) { return row.frames > 0; });
    std::printf("Soak: VmRSS at the end / at %d s: %.3f (at most 1.05), frames in every interval: %s\n",
                base->second, growth, flowing ? "yes" : "no");
    return growth <= 1.05 && flowing;
}

int main(int argc, char** argv) {
    // --soak SECONDS: only the soak, at the load size on the most cores, judged by
    // soakHolds (exit 1 when it fails; 77 when it cannot run here).
    int soakOnly = 0;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--soak") soakOnly = std::atoi(argv[i + 1]);
    // The whole run goes into a private network namespace: this program starts again
    // there, as this user, through the tests' root helper (root or password-less sudo).
    if (!quorvel::test::inFreshNetworkNamespaceNow()) {
        std::string whyNot;
        if (!quorvel::test::canRunAsRoot(whyNot)) {
            std::cout << "glass_to_glass_bench: skipped (a private network namespace needs " << whyNot
                      << ")\n";
            const char* required = std::getenv("QUORVEL_REQUIRE_SERVICES");
            if (soakOnly) return required && std::string(required) == "1" ? 1 : 77;
            return 0;
        }
        std::vector<std::string> self = {std::filesystem::read_symlink("/proc/self/exe").string()};
        self.insert(self.end(), argv + 1, argv + argc);
        const auto command = quorvel::test::inFreshNetworkNamespace(self);
        std::vector<char*> args;
        for (const auto& arg : command) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        std::cout.flush();
        ::execvp(args[0], args.data());
        std::cout << "glass_to_glass_bench: cannot start " << command[0] << ": " << std::strerror(errno)
                  << "\n";
        return 1;
    }
    const char* sizesVar = std::getenv("QUORVEL_BENCH_SIZES");
    const char* coresVar = std::getenv("QUORVEL_BENCH_CORES");
    const char* framesVar = std::getenv("QUORVEL_BENCH_FRAMES");
    const char* loadVar = std::getenv("QUORVEL_BENCH_LOAD");
    const std::string loadSize = loadVar ? loadVar : "1920x1080";
    auto sizes = soakOnly ? std::vector<std::string>{loadSize}
                          : split(sizesVar ? sizesVar : "1280x720,1920x1080,2560x1440");
    auto coreCounts = soakOnly ? std::vector<std::string>{"4"} : split(coresVar ? coresVar : "2,4");
    // The measured side of an n-core row runs on the first n cores of this process's
    // affinity mask (as taskset set it); the X server, the drawer, the clients and the
    // peers' receivers run on the cores beyond the largest n, or share them all when
    // there are no more.
    const std::vector<int> allowed = allowedCores();
    int coreCountsMax = 0;
    for (const auto& c : coreCounts)
        coreCountsMax = std::max(coreCountsMax, std::min<int>(std::atoi(c.c_str()), int(allowed.size())));
    const bool shared = int(allowed.size()) <= coreCountsMax;
    const std::vector<int> others =
        shared ? allowed : std::vector<int>(allowed.begin() + coreCountsMax, allowed.end());
    {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int c : others) CPU_SET(c, &set);
        sched_setaffinity(0, sizeof set, &set);
    }
    const char* runsVar = std::getenv("QUORVEL_BENCH_RUNS");
    const int runs = soakOnly ? 1 : std::max(1, runsVar ? std::atoi(runsVar) : 3);
    int frames = soakOnly ? 0 : framesVar ? std::atoi(framesVar) : 600;
    bool soakFailed = false;
    const char* base = std::getenv("QUORVEL_TEST_ROOT");
    std::string pattern = std::string(base ? base : "/tmp") + "/glass-bench.XXXXXX";
    std::filesystem::path root = ::mkdtemp(pattern.data());

    if (!soakOnly) {
        std::printf(
            "Glass to glass, %d frames at 60 Hz per run, %d runs per row taken in turns (GStreamer, ffmpeg, "
            "companion, then the other way round); ms from the stamp's XSync to the decoded picture. "
            "Measured side on the first n of cores %s; X server, drawer, clients and receivers on %s%s\n\n",
            frames, runs, coreList(allowed).c_str(), coreList(others).c_str(),
            shared ? " (shared with the measured side: too few cores)" : "");
        std::printf(
            "| Size | Cores | Path | p50 min / median / max | p95 median | p99 min / median / max | "
            "seen/drawn | "
            "p50 / GStreamer p50 |\n");
        std::printf("|---|---|---|---|---|---|---|---|\n");
    }
    for (const auto& size : sizes) {
        int width = std::atoi(size.c_str()), height = std::atoi(size.substr(size.find('x') + 1).c_str());
        // A private X server of exactly this size for each size (a few tries: another
        // run may take the display number it picked in the meantime).
        auto dir = root / size;
        std::filesystem::create_directories(dir);
        Child xvfb;
        Display* display = nullptr;
        std::string displayName;
        for (int attempt = 0; attempt < 3 && display == nullptr; ++attempt) {
            int fds[2];
            if (::pipe(fds) != 0) return 1;
            xvfb = spawn(
                {"Xvfb", "-displayfd", "3", "-screen", "0", size + "x24", "-nolisten", "tcp", "-noreset"}, {},
                (dir / "xvfb.log").string(), false, fds[1]);
            ::close(fds[1]);
            char number[16] = {};
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, 10000) > 0 && ::read(fds[0], number, sizeof number - 1) > 0) {
                displayName = ":" + std::string(number, std::strcspn(number, "\n"));
                for (int i = 0; i < 20 && display == nullptr; ++i) {
                    display = XOpenDisplay(displayName.c_str());
                    if (display == nullptr) std::this_thread::sleep_for(100ms);
                }
            }
            ::close(fds[0]);
            if (display == nullptr) xvfb.stop();
        }
        if (display == nullptr) {
            std::printf("| %s | - | no X server of this size could be opened | | | | | |\n", size.c_str());
            continue;
        }
        for (const auto& coresText : coreCounts) {
            int cores = std::min<int>(std::atoi(coresText.c_str()), int(allowed.size()));
            const Pinning pinning{coreList({allowed.begin(), allowed.begin() + cores}), coreList(others),
                                  cores};
            auto runDir = dir / coresText;
            std::filesystem::create_directories(runDir);
            bool withLoad = !soakOnly && size == loadSize;
            const char* soakVar = std::getenv("QUORVEL_BENCH_SOAK_SECONDS");
            int soakSeconds = soakOnly ? soakOnly
                              : size == loadSize && cores == coreCountsMax
                                  ? (soakVar ? std::atoi(soakVar) : 60)
                                  : 0;
            // Runs in turns; the companion's last run also measures input, load and soak.
            struct Path {
                std::string name;
                std::vector<Result> runs;
                std::string error;
            };
            std::vector<Path> paths{
                {"GStreamer", {}, {}}, {"ffmpeg (low delay)", {}, {}}, {"companion", {}, {}}};
            Result ours;
            for (int run = 0; run < runs; ++run) {
                const bool last = run + 1 == runs;
                for (int step = 0; step < 3; ++step) {
                    const int which = run % 2 == 0 ? step : 2 - step;
                    if (soakOnly && which != 2) continue;
                    // Each run its own folder: the companion's log is read for its pairing code.
                    const auto runPath = runDir / ("run" + std::to_string(run));
                    std::filesystem::create_directories(runPath);
                    Result r = which == 2 ? measureCompanion(displayName, width, height, pinning.measured,
                                                             frames, runPath, last && !soakOnly,
                                                             last && withLoad, last ? soakSeconds : 0)
                                          : measurePeer(which == 0 ? Peer::gstreamer : Peer::ffmpeg,
                                                        displayName, width, height, pinning, frames, runPath);
                    if (!r.error.empty()) {
                        paths[std::size_t(which)].error = r.error;
                        continue;
                    }
                    if (which == 2 && last) ours = r;
                    paths[std::size_t(which)].runs.push_back(std::move(r));
                }
            }
            const auto medianOf = [](const Path& path, double p) {
                std::vector<double> values;
                for (const auto& r : path.runs) values.push_back(r.percentile(p));
                return spreadOf(values);
            };
            const double peerMedian = medianOf(paths[0], 0.5).median;
            for (const Path& path : soakOnly ? std::vector<Path>{paths[2]} : paths) {
                if (soakOnly && path.error.empty()) continue;
                if (path.runs.empty()) {
                    std::printf("| %s | %d | %s | failed: %s | | | | |\n", size.c_str(), cores,
                                path.name.c_str(), path.error.substr(0, 200).c_str());
                    continue;
                }
                const Spread p50 = medianOf(path, 0.5), p95 = medianOf(path, 0.95),
                             p99 = medianOf(path, 0.99);
                std::size_t seen = 0;
                int drawn = 0;
                for (const auto& r : path.runs) {
                    seen += r.samples.size();
                    drawn += r.drawn;
                }
                std::printf(
                    "| %s | %d | %s | %.1f / %.1f / %.1f | %.1f | %.1f / %.1f / %.1f | %zu/%d | %.2f |\n",
                    size.c_str(), cores, path.name.c_str(), p50.min, p50.median, p50.max, p95.median, p99.min,
                    p99.median, p99.max, seen, drawn, p50.median / peerMedian);
                if (!path.error.empty())
                    std::printf("| %s | %d | %s: a run failed | %s | | | | |\n", size.c_str(), cores,
                                path.name.c_str(), path.error.substr(0, 200).c_str());
            }
            const bool oursMeasured = ours.drawn > 0;
            if (oursMeasured && !soakOnly)
                std::printf("| %s | %d | input to photon (click) | %.1f | %.1f | %.1f | %zu/60 | |\n",
                            size.c_str(), cores, Result::percentileOf(ours.inputSamples, 0.5),
                            Result::percentileOf(ours.inputSamples, 0.95),
                            Result::percentileOf(ours.inputSamples, 0.99), ours.inputSamples.size());
            if (oursMeasured && !ours.loadedSamples.empty()) {
                std::printf(
                    "| %s | %d | companion, 1 GiB file sent (%.1f s) | %.1f | %.1f | %.1f | %zu | p99 %.2f "
                    "of unloaded |\n",
                    size.c_str(), cores, ours.fileSeconds, Result::percentileOf(ours.loadedSamples, 0.5),
                    Result::percentileOf(ours.loadedSamples, 0.95),
                    Result::percentileOf(ours.loadedSamples, 0.99), ours.loadedSamples.size(),
                    Result::percentileOf(ours.loadedSamples, 0.99) / ours.percentile(0.99));
                std::printf(
                    "| %s | %d | input to photon, file sent | %.1f | %.1f | %.1f | %zu | p99 +%.1f ms over "
                    "unloaded |\n",
                    size.c_str(), cores, Result::percentileOf(ours.loadedInputSamples, 0.5),
                    Result::percentileOf(ours.loadedInputSamples, 0.95),
                    Result::percentileOf(ours.loadedInputSamples, 0.99), ours.loadedInputSamples.size(),
                    Result::percentileOf(ours.loadedInputSamples, 0.99) -
                        Result::percentileOf(ours.inputSamples, 0.99));
                // The input alone, without the picture: from the send to the press
                // reaching the window, with and without the file.
                for (auto [label, delays] : {std::pair{"input delay (send to X press)", &ours.inputDelays},
                                             std::pair{"input delay, file sent", &ours.loadedInputDelays}})
                    std::printf("| %s | %d | %s | %.1f | %.1f | %.1f | %zu | |\n", size.c_str(), cores, label,
                                Result::percentileOf(*delays, 0.5), Result::percentileOf(*delays, 0.95),
                                Result::percentileOf(*delays, 0.99), delays->size());
            }
            if (!ours.soak.empty()) {
                std::printf("\nSoak at %s on %d cores (changing content at 60 Hz, a click every 2 s)\n\n",
                            size.c_str(), cores);
                std::printf(
                    "| Second | Companion VmRSS (MB) | Frames | Longest gap between frames (ms) "
                    "|\n|---|---|---|---|\n");
                for (const auto& row : ours.soak)
                    std::printf("| %d | %.1f | %zu | %.0f |\n", row.second, row.rssMB, row.frames,
                                row.maxGapMs);
                std::printf("\n");
                if (!soakHolds(ours.soak)) soakFailed = true;
                std::printf("\n");
            } else if (soakOnly) {
                soakFailed = true;
            }
            std::fflush(stdout);
        }
        XCloseDisplay(display);
        xvfb.stop();
    }
    if (!std::getenv("QUORVEL_BENCH_KEEP")) std::filesystem::remove_all(root);
    return soakOnly && soakFailed ? 1 : 0;
}
