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
// Everything but the X servers runs inside a private network namespace (the companion's
// fixed port and the peers' port never meet another run's); the X servers, one per size,
// start before it and outside, beside every other X server of the machine (x_server.h). The cores come from
// this process's affinity mask (taskset): an n-core row runs the companion, or the peer's grabber and
// encoder, on the first n; the X server, the drawer, the clients and the peers' receivers run on the cores
// beyond the largest n (or share them all when there are no more).
//
// Run: scripts/test-env build/bench/glass_to_glass_bench   (needs root for the namespace)
// QUORVEL_BENCH_SIZES=1280x720,1920x1080,2560x1440  QUORVEL_BENCH_CORES=2,4
// QUORVEL_BENCH_FRAMES=600  QUORVEL_BENCH_LOAD=1920x1080 (the size with the mixed load and the soak)
// QUORVEL_BENCH_SOAK_SECONDS=60 (1800 for the full soak)  QUORVEL_BENCH_RUNS=3 (runs per row)
//   e.g. taskset -c 8-13 scripts/test-env build/bench/glass_to_glass_bench

#include <X11/Xlib.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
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
#include "bench/glass_to_glass_bench/goal_report.h"
#include "bench/glass_to_glass_bench/reference_run.h"
#include "bench/glass_to_glass_bench/result.h"
#include "bench/support/process_cores.h"
#include "bench/support/statistics.h"
#include "bench/support/x_server.h"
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

// The verdicts of a soak: resident memory at the end within 5 % of what it was after the
// warm-up (the first minute, or the first 30 s of a shorter soak), frames in every
// interval, and no two frames more than 250 ms apart. True when all hold.
bool soakHolds(const std::vector<Result::SoakRow>& rows, GoalReport& goals) {
    const std::string soak = formatted("Soak (%d s)", rows.empty() ? 0 : rows.back().second);
    if (rows.empty()) {
        goals.judge("Soak: rows of 10 s", "none", false);
        return false;
    }
    const int warmUp = rows.back().second >= 120 ? 60 : 30;
    const Result::SoakRow* base = &rows.front();
    for (const auto& row : rows)
        if (row.second <= warmUp) base = &row;
    const double growth = rows.back().rssMB / base->rssMB;
    const bool flowing =
        std::all_of(rows.begin(), rows.end(), [](const auto& row) { return row.frames > 0; });
    double longestGap = 0;
    for (const auto& row : rows) longestGap = std::max(longestGap, row.maxGapMs);
    goals.judge(formatted("%s: companion VmRSS at the end / at %d s <= 1.05", soak.c_str(), base->second),
                formatted("%.3f (%.1f / %.1f MB)", growth, rows.back().rssMB, base->rssMB), growth <= 1.05);
    goals.judge(soak + ": longest gap between frames <= 250 ms",
                formatted("%.0f ms%s", longestGap, flowing ? "" : ", an interval without frames"),
                longestGap <= 250 && flowing);
    return growth <= 1.05 && flowing && longestGap <= 250;
}

namespace {

// What one run covers: the sizes and the core counts of its rows, and where things run.
// The measured side of an n-core row runs on the first n cores of this process's affinity
// mask (as taskset set it); the X servers, the drawer, the clients and the peers'
// receivers run on the cores beyond the largest n (`others`), or share them all when there
// are no more. The same before and after entering the namespace.
struct Plan {
    std::vector<std::string> sizes, coreCounts;
    std::string loadSize;
    std::vector<int> allowed, others;
    int coreCountsMax = 0;
    bool shared = false;
};

Plan planFor(bool soakOnly) {
    Plan plan;
    const char* sizesVar = std::getenv("QUORVEL_BENCH_SIZES");
    const char* coresVar = std::getenv("QUORVEL_BENCH_CORES");
    const char* loadVar = std::getenv("QUORVEL_BENCH_LOAD");
    plan.loadSize = loadVar ? loadVar : "1920x1080";
    plan.sizes = soakOnly ? std::vector<std::string>{plan.loadSize}
                          : split(sizesVar ? sizesVar : "1280x720,1920x1080,2560x1440");
    plan.coreCounts = soakOnly ? std::vector<std::string>{"4"} : split(coresVar ? coresVar : "2,4");
    plan.allowed = allowedCores();
    for (const auto& c : plan.coreCounts)
        plan.coreCountsMax =
            std::max(plan.coreCountsMax, std::min<int>(std::atoi(c.c_str()), int(plan.allowed.size())));
    plan.shared = int(plan.allowed.size()) <= plan.coreCountsMax;
    plan.others = plan.shared
                      ? plan.allowed
                      : std::vector<int>(plan.allowed.begin() + plan.coreCountsMax, plan.allowed.end());
    return plan;
}

// Handed from the starting process to the one in the namespace: the folder of the run,
// and "WxH=:n,..." (the X server of each size).
constexpr const char* rootVariable = "QUORVEL_BENCH_RUN_ROOT";
constexpr const char* displaysVariable = "QUORVEL_BENCH_DISPLAYS";

volatile std::sig_atomic_t pendingSignal = 0;

// Outside the namespace: starts an X server of each size here (see x_server.h: started
// inside the namespace it would take the number of a server outside and replace its
// socket file), runs this program again inside a private network namespace, passes on
// SIGTERM / SIGINT / SIGHUP to it, and stops the servers when it ends. Its exit status.
int runInNamespace(int argc, char** argv, bool soakOnly) {
    const Plan plan = planFor(soakOnly);
    const char* base = std::getenv("QUORVEL_TEST_ROOT");
    std::string pattern = std::string(base ? base : "/tmp") + "/glass-bench.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::cout << "glass_to_glass_bench: cannot make a folder in " << (base ? base : "/tmp") << ": "
                  << std::strerror(errno) << "\n";
        return 1;
    }
    const std::filesystem::path root = pattern;
    std::vector<XServer> servers;
    std::string displays;
    for (const auto& size : plan.sizes) {
        auto server = startXServer(size, plan.others, {"-nolisten", "tcp", "-noreset"},
                                   (root / (size + "-xvfb.log")).string());
        if (!server) continue;  // that size's rows say so
        displays += (displays.empty() ? "" : ",") + size + "=" + server->display;
        servers.push_back(*server);
    }
    ::setenv(rootVariable, root.c_str(), 1);
    ::setenv(displaysVariable, displays.c_str(), 1);
    std::vector<std::string> self = {std::filesystem::read_symlink("/proc/self/exe").string()};
    self.insert(self.end(), argv + 1, argv + argc);
    const auto command = quorvel::test::inFreshNetworkNamespace(self);
    std::vector<char*> args;
    for (const auto& arg : command) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::cout.flush();
    pid_t child = -1;
    int status = 1;
    if (::posix_spawnp(&child, args[0], nullptr, nullptr, args.data(), environ) != 0) {
        std::cout << "glass_to_glass_bench: cannot start " << command[0] << ": " << std::strerror(errno)
                  << "\n";
    } else {
        struct sigaction action {};
        action.sa_handler = [](int signal) { pendingSignal = signal; };
        for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
        int waited = 0;
        while (::waitpid(child, &waited, 0) < 0) {
            if (errno != EINTR) break;
            if (pendingSignal) ::kill(child, pendingSignal);
            pendingSignal = 0;
        }
        status = WIFEXITED(waited) ? WEXITSTATUS(waited) : 1;
    }
    for (auto& server : servers) stopXServer(server);
    if (!std::getenv("QUORVEL_BENCH_KEEP")) std::filesystem::remove_all(root);
    return status;
}

}  // namespace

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
        return runInNamespace(argc, argv, soakOnly != 0);
    }
    const Plan plan = planFor(soakOnly != 0);
    const auto& sizes = plan.sizes;
    const auto& coreCounts = plan.coreCounts;
    const auto& loadSize = plan.loadSize;
    const auto& allowed = plan.allowed;
    const auto& others = plan.others;
    const int coreCountsMax = plan.coreCountsMax;
    const bool shared = plan.shared;
    const char* framesVar = std::getenv("QUORVEL_BENCH_FRAMES");
    {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int c : others) CPU_SET(c, &set);
        sched_setaffinity(0, sizeof set, &set);
    }
    // The X server of each size, which the starting process made.
    std::vector<std::pair<std::string, std::string>> displays;
    if (const char* list = std::getenv(displaysVariable))
        for (const auto& entry : split(list))
            if (auto eq = entry.find('='); eq != std::string::npos)
                displays.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    const char* runsVar = std::getenv("QUORVEL_BENCH_RUNS");
    const int runs = soakOnly ? 1 : std::max(1, runsVar ? std::atoi(runsVar) : 3);
    int frames = soakOnly ? 0 : framesVar ? std::atoi(framesVar) : 600;
    bool soakFailed = false;
    // The latency goals are set at 1920x1080 with a 60 Hz change; the mixed load's at the
    // load size, for each core count.
    const std::string goalSize = "1920x1080";
    GoalReport goals;
    const bool goalRows = std::find(sizes.begin(), sizes.end(), goalSize) != sizes.end();
    if (!soakOnly) {
        goals.expect("1920x1080, 4 cores: companion p50 <= 10 ms");
        goals.expect("1920x1080, 4 cores: companion p50 <= 0.6 of GStreamer's p50");
        goals.expect("1920x1080, 4 cores: companion p99 <= 16.7 ms");
        goals.expect("1920x1080, 2 cores: companion p50 <= 12 ms");
    }
    const char* rootVar = std::getenv(rootVariable);
    const std::filesystem::path root = rootVar ? rootVar : "/tmp";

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
        // The private X server of exactly this size.
        auto dir = root / size;
        std::filesystem::create_directories(dir);
        Display* display = nullptr;
        std::string displayName;
        for (const auto& [displaySize, name] : displays)
            if (displaySize == size) displayName = name;
        for (int i = 0; i < 20 && display == nullptr && !displayName.empty(); ++i) {
            display = XOpenDisplay(displayName.c_str());
            if (display == nullptr) std::this_thread::sleep_for(100ms);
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
            if (!soakOnly && size == goalSize && !paths[2].runs.empty()) {
                const Spread p50 = medianOf(paths[2], 0.5), p99 = medianOf(paths[2], 0.99);
                const std::string row = formatted("%s, %d cores: companion ", size.c_str(), cores);
                const auto spread = [](const Spread& s) {
                    return formatted("median %.1f ms (runs %.1f-%.1f)", s.median, s.min, s.max);
                };
                if (cores == 4) {
                    goals.judge(row + "p50 <= 10 ms", spread(p50), p50.median <= 10);
                    if (!paths[0].runs.empty())
                        goals.judge(row + "p50 <= 0.6 of GStreamer's p50",
                                    formatted("%.2f (%.1f / %.1f ms)", p50.median / peerMedian, p50.median,
                                              peerMedian),
                                    p50.median <= 0.6 * peerMedian);
                    goals.judge(row + "p99 <= 16.7 ms", spread(p99), p99.median <= 16.7);
                } else if (cores == 2) {
                    goals.judge(row + "p50 <= 12 ms", spread(p50), p50.median <= 12);
                }
            }
            if (withLoad) {
                const std::string row = formatted(
                    "%d files of 1 GiB on the connection, %s, %d cores: ", loadFiles, size.c_str(), cores);
                goals.expect(row + "video p99 <= 2 times unloaded");
                goals.expect(row + "input delay p99 <= unloaded + 5 ms");
                if (ours.drawn > 0 && !ours.loadedSamples.empty()) {
                    const double loaded = Result::percentileOf(ours.loadedSamples, 0.99),
                                 unloaded = ours.percentile(0.99);
                    goals.judge(row + "video p99 <= 2 times unloaded",
                                formatted("%.2f (%.1f / %.1f ms)", loaded / unloaded, loaded, unloaded),
                                loaded <= 2 * unloaded);
                    const double delay = Result::percentileOf(ours.loadedInputDelays, 0.99),
                                 delayUnloaded = Result::percentileOf(ours.inputDelays, 0.99);
                    goals.judge(
                        row + "input delay p99 <= unloaded + 5 ms",
                        formatted("%+.1f ms (%.1f / %.1f ms, %zu clicks under the file)",
                                  delay - delayUnloaded, delay, delayUnloaded, ours.loadedInputDelays.size()),
                        delay <= delayUnloaded + 5);
                }
            }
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
                    "| %s | %d | companion, %d files of 1 GiB sent (%.1f s) | %.1f | %.1f | %.1f | %zu | p99 "
                    "%.2f "
                    "of unloaded |\n",
                    size.c_str(), cores, loadFiles, ours.fileSeconds,
                    Result::percentileOf(ours.loadedSamples, 0.5),
                    Result::percentileOf(ours.loadedSamples, 0.95),
                    Result::percentileOf(ours.loadedSamples, 0.99), ours.loadedSamples.size(),
                    Result::percentileOf(ours.loadedSamples, 0.99) / ours.percentile(0.99));
                std::printf(
                    "| %s | %d | input to photon, file sent | %.1f | %.1f | %.1f | %zu | p99 %+.1f ms over "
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
                if (!soakHolds(ours.soak, goals)) soakFailed = true;
            } else if (soakOnly || soakSeconds > 0) {
                goals.judge(formatted("Soak (%d s)", soakSeconds),
                            "no rows: " + paths[2].error.substr(0, 200), false);
                soakFailed = true;
            }
            std::fflush(stdout);
        }
        XCloseDisplay(display);
    }
    if (!soakOnly && !goalRows)
        std::printf("\n(The latency goals are set at %s, which this run left out.)\n", goalSize.c_str());
    std::printf("\nGoals: verdicts on the median over a row's runs\n\n");
    goals.print();
    std::fflush(stdout);
    return soakOnly && soakFailed ? 1 : 0;
}
