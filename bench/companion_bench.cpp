// companion_bench: the companion program as a user starts it, inside scripts/test-env.
//
// For each way it runs (headless in the terminal; in the tray when a tray host is on the
// display) it measures:
// 1. Start-up: from spawning the program to "listening", i.e. the line "Status: Waiting
//    for your iPhone" (headless) or the server's log line "Listener state: ready" (both),
//    over several starts. The reference in the same run is `quorvel-companion --version`,
//    which pays the same exec and dynamic loading and then exits: the difference is what
//    the companion's own start costs.
// 2. The first video frame a client receives: a kit client (the `quorvel` tool's session)
//    connects over loopback, says hello, asks for a keyframe; timed from the spawn and
//    from the connect.
// 3. Idle: CPU time (utime + stime of /proc/<pid>/stat) over a window with no phone, before
//    any client and again after the client has left, and the resident size (VmRSS).
//
// Run it as `build/bench/companion_bench [--idle-seconds N] [--starts N]`; outside
// scripts/test-env it starts one and runs in it.
// When the environment has a network namespace (QUORVEL_NETNS) the bench enters it first
// (root only), so the companion's fixed port and its advertisement stay private to this run.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/ip/address_v4.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/process_usage.h"
#include "bench/support/statistics.h"
#include "kit/pairing/pairing_invite.h"
#include "kit/wire/message_kind.h"
#include "kit/wire/quorvel_protocol.h"
#include "tests/support/spawned_program.h"
#include "tools/quorvel/client_session.h"

namespace quorvel {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using bench::cpuSecondsOf;
using bench::residentMegabytes;
using bench::runSecondsOf;

const std::string kProgram = std::string(QUORVEL_BINARY_DIR) + "/Quorvel_Companion/quorvel-companion";

double millis(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// One run of the program, its standard output and error read as they come, each line
// stamped with when it arrived.
class Program : public test::SpawnedProgram {
public:
    Program(std::vector<std::string> args, const std::vector<std::string>& extraEnv)
        : SpawnedProgram(kProgram, std::move(args), extraEnv) {}

    // When a line holding `text` arrived (waiting for it up to `timeout`).
    std::optional<Clock::time_point> lineWith(const std::string& text,
                                              std::chrono::milliseconds timeout = 20s) {
        auto deadline = Clock::now() + timeout;
        for (;;) {
            for (const auto& [line, at] : lines_)
                if (line.find(text) != std::string::npos) return at;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left <= 0ms || !readSome(left)) return std::nullopt;
        }
    }
    // The text after `prefix` on the first line that has it.
    std::optional<std::string> valueAfter(const std::string& prefix) {
        if (!lineWith(prefix)) return std::nullopt;
        for (const auto& [line, at] : lines_) {
            auto p = line.find(prefix);
            if (p != std::string::npos) return line.substr(p + prefix.size());
        }
        return std::nullopt;
    }
    // Waits for the end; the exit status, or -1.
    int wait(std::chrono::milliseconds timeout = 15s) { return SpawnedProgram::wait(timeout, 5ms); }
    void stop() {
        signal(SIGTERM);
        wait();
    }
    std::string output() const {
        std::string all;
        for (const auto& [line, at] : lines_) all += line + "\n";
        return all + partial_;
    }
    // Keeps the pipe from filling while the program idles.
    void drain() {
        while (readSome(0ms)) {
        }
    }

private:
    void received(std::string_view piece) override {
        auto now = Clock::now();
        partial_.append(piece);
        for (auto nl = partial_.find('\n'); nl != std::string::npos; nl = partial_.find('\n')) {
            lines_.emplace_back(partial_.substr(0, nl), now);
            partial_.erase(0, nl + 1);
        }
    }

    std::vector<std::pair<std::string, Clock::time_point>> lines_;
    std::string partial_;
};

struct Idle {
    double cpuPercent = -1;  // from the clock ticks of /proc/<pid>/stat
    double runPercent = -1;  // from the scheduler's counters
    double residentMB = -1;
};

Idle measureIdle(Program& program, std::chrono::seconds window) {
    Idle idle;
    double before = cpuSecondsOf(program.pid());
    double runBefore = runSecondsOf(program.pid());
    auto from = Clock::now();
    auto until = from + window;
    while (Clock::now() < until) {
        program.drain();
        std::this_thread::sleep_for(200ms);
    }
    double after = cpuSecondsOf(program.pid());
    double runAfter = runSecondsOf(program.pid());
    double seconds = std::chrono::duration<double>(Clock::now() - from).count();
    idle.cpuPercent = 100.0 * (after - before) / seconds;
    idle.runPercent = 100.0 * (runAfter - runBefore) / seconds;
    idle.residentMB = residentMegabytes(program.pid()).value_or(-1);
    return idle;
}

struct FirstFrame {
    double fromSpawnMs = -1;
    double fromConnectMs = -1;
    std::string error;
};

FirstFrame firstFrame(const Program& program, const Data& secret) {
    FirstFrame result;
    auto connectAt = Clock::now();
    try {
        std::vector<asio::ip::tcp::endpoint> endpoints{
            {asio::ip::address_v4::loopback(), QuorvelProtocol::defaultPort}};
        auto session = ClientSession::connect(endpoints, secret, 10s, "the companion");
        session->hello("companion_bench", 10s);
        session->keepMedia(true);
        session->send(MessageKind::requestKeyframe);
        session->waitFor(MessageKind::videoFrame, 15s, "a video frame");
        auto at = Clock::now();
        result.fromSpawnMs = millis(at - program.started());
        result.fromConnectMs = millis(at - connectAt);
        session->close();
    } catch (const std::exception& error) {
        result.error = error.what();
    }
    return result;
}

double median(std::vector<double> values) {
    return bench::median(std::move(values), -1);
}

struct ModeResult {
    std::string mode;
    std::vector<double> statusMs, listenerMs, frameFromSpawnMs, frameFromConnectMs;
    std::string frameError;
    Idle idleFresh, idleAfterClient;
    std::string failure;
};

// A settings folder and runtime folder of its own for each start, so that no start
// meets the lock or the settings of another.
std::vector<std::string> freshEnv(const std::filesystem::path& root, int index) {
    auto base = root / ("run-" + std::to_string(index));
    std::filesystem::create_directories(base / "run");
    std::filesystem::permissions(base / "run", std::filesystem::perms::owner_all);
    return {"XDG_CONFIG_HOME=" + (base / "config").string(), "XDG_RUNTIME_DIR=" + (base / "run").string()};
}

// The pairing secret the program will use: --print-invite stores one when the keyring
// has none, and every start after it reads the same.
std::optional<Data> storedSecret(const std::filesystem::path& root, int& index) {
    Program print({"--print-invite"}, freshEnv(root, index++));
    print.wait();
    auto out = print.output();
    auto at = out.find("quorvel://");
    if (at == std::string::npos) return std::nullopt;
    auto invite = PairingInvite::fromUrl(out.substr(at, out.find('\n', at) - at));
    if (!invite) return std::nullopt;
    return invite->secret;
}

// Start 0 idles with no client ever; starts 1..N each take a client as soon as they
// listen (the first frame); the last one then idles again once the client has left.
ModeResult runMode(const std::string& mode, std::vector<std::string> args, const std::filesystem::path& root,
                   int starts, std::chrono::seconds idleWindow, int& index) {
    ModeResult result;
    result.mode = mode;
    bool headless = mode == "headless";
    std::optional<Data> secret = storedSecret(root, index);
    if (!secret) {
        result.failure = "no pairing link from --print-invite";
        return result;
    }
    for (int i = 0; i <= starts; ++i) {
        Program program(args, freshEnv(root, index++));
        auto listener = program.lineWith("Listener state: ready");
        if (!listener) {
            result.failure = "no \"Listener state: ready\" line:\n" + program.output();
            return result;
        }
        if (headless) {
            auto status = program.lineWith("Status: Waiting for your iPhone");
            if (!status) {
                result.failure = "no \"Waiting for your iPhone\" line:\n" + program.output();
                return result;
            }
            if (i > 0) result.statusMs.push_back(millis(*status - program.started()));
        }
        if (i == 0) {
            std::this_thread::sleep_for(1s);  // past the start's own work
            result.idleFresh = measureIdle(program, idleWindow);
            program.stop();
            continue;
        }
        result.listenerMs.push_back(millis(*listener - program.started()));
        FirstFrame frame = firstFrame(program, *secret);
        if (!frame.error.empty()) result.frameError = frame.error;
        if (frame.fromSpawnMs >= 0) {
            result.frameFromSpawnMs.push_back(frame.fromSpawnMs);
            result.frameFromConnectMs.push_back(frame.fromConnectMs);
        }
        if (i == starts) {
            std::this_thread::sleep_for(3s);  // the streamer winds down after the client left
            result.idleAfterClient = measureIdle(program, idleWindow);
        }
        program.stop();
    }
    return result;
}

// `quorvel-companion --version`: exec, dynamic loading, exit.
double referenceStartMs(const std::filesystem::path& root, int starts, int& index) {
    std::vector<double> times;
    for (int i = 0; i < starts; ++i) {
        Program program({"--version"}, freshEnv(root, index++));
        program.wait();
        times.push_back(millis(program.ended() - program.started()));
    }
    return median(times);
}

bool enterTestNamespace() {
    const char* name = std::getenv("QUORVEL_NETNS");
    if (!name || !*name) return false;
    std::string path = std::string("/run/netns/") + name;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return entered;
}

bool trayHostRunning() {
    const char* tray = std::getenv("QUORVEL_TRAY");
    return std::getenv("DISPLAY") && tray && std::string(tray) == "1";
}

std::string cell(double value, const char* format = "%.0f") {
    if (value < 0) return "-";
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

int run(int argc, char** argv) {
    // Outside the test environment (as `make bench` starts it): start it, and run again in it.
    if (!std::getenv("QUORVEL_TEST_ROOT")) {
        std::string testEnv = std::string(QUORVEL_SOURCE_DIR) + "/scripts/test-env";
        std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        std::vector<char*> args{testEnv.data(), self.data()};
        for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        ::execv(testEnv.c_str(), args.data());
        std::perror("companion_bench: cannot run scripts/test-env");
        return 1;
    }
    int starts = 5;
    std::chrono::seconds idleWindow = 10s;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--idle-seconds" && i + 1 < argc) idleWindow = std::chrono::seconds(std::atoi(argv[++i]));
        if (arg == "--starts" && i + 1 < argc) starts = std::max(1, std::atoi(argv[++i]));
    }
    // Threads begin after this: setns applies to the calling thread and what it spawns.
    bool inNamespace = enterTestNamespace();
    if (!inNamespace) {
        std::printf(
            "note: not in the test environment's network namespace; the companion listens on port %u of "
            "this machine\n",
            unsigned(QuorvelProtocol::defaultPort));
    }
    const char* base = std::getenv("QUORVEL_TEST_ROOT");
    std::string pattern = std::string(base ? base : "/tmp") + "/companion-bench.XXXXXX";
    std::filesystem::path root = ::mkdtemp(pattern.data());

    int index = 0;
    double reference = referenceStartMs(root, starts, index);
    std::vector<ModeResult> results;
    results.push_back(runMode("headless", {"--headless", "--show-invite"}, root, starts, idleWindow, index));
    if (trayHostRunning()) results.push_back(runMode("tray", {}, root, starts, idleWindow, index));

    unsigned cores = std::thread::hardware_concurrency();
    std::printf("\ncompanion_bench: %d starts per mode, idle window %lld s, %u cores, load %s\n", starts,
                static_cast<long long>(idleWindow.count()), cores, [] {
                    static std::string load;
                    std::ifstream in("/proc/loadavg");
                    std::getline(in, load);
                    return load.substr(0, load.find(' ', load.find(' ') + 1)).c_str();
                }());
    std::printf("reference: `quorvel-companion --version` (exec + loading + exit), median %.1f ms\n\n",
                reference);
    std::printf(
        "| mode | spawn to listener ready, median / max (ms) | to \"Waiting for your iPhone\" (ms) | "
        "less the reference (ms) | first video frame: from spawn / from connect (ms) |\n");
    std::printf("|---|---|---|---|---|\n");
    bool ok = true;
    for (const ModeResult& r : results) {
        if (!r.failure.empty()) {
            std::printf("| %s | failed: %s |\n", r.mode.c_str(), r.failure.c_str());
            ok = false;
            continue;
        }
        double listener = median(r.listenerMs);
        double listenerMax = *std::max_element(r.listenerMs.begin(), r.listenerMs.end());
        double status = median(r.statusMs);
        double listening = status >= 0 ? status : listener;
        std::printf("| %s | %s / %s | %s | %s | %s / %s |\n", r.mode.c_str(), cell(listener).c_str(),
                    cell(listenerMax).c_str(), cell(status).c_str(), cell(listening - reference).c_str(),
                    cell(median(r.frameFromSpawnMs)).c_str(), cell(median(r.frameFromConnectMs)).c_str());
        if (!r.frameError.empty())
            std::printf("  (%s: no frame: %s)\n", r.mode.c_str(), r.frameError.c_str());
    }
    std::printf(
        "\n| mode | idle, no client yet: CPU %% of a core (schedstat / stat ticks) | VmRSS (MB) | "
        "idle after a client left: CPU %% (schedstat / stat ticks) | VmRSS (MB) |\n");
    std::printf("|---|---|---|---|---|\n");
    for (const ModeResult& r : results) {
        if (!r.failure.empty()) continue;
        std::printf(
            "| %s | %s / %s | %s | %s / %s | %s |\n", r.mode.c_str(),
            cell(r.idleFresh.runPercent, "%.3f").c_str(), cell(r.idleFresh.cpuPercent, "%.2f").c_str(),
            cell(r.idleFresh.residentMB, "%.1f").c_str(), cell(r.idleAfterClient.runPercent, "%.3f").c_str(),
            cell(r.idleAfterClient.cpuPercent, "%.2f").c_str(),
            cell(r.idleAfterClient.residentMB, "%.1f").c_str());
    }
    std::printf("\ngoals: start-up to listening < 500 ms; idle < 0.2 %% of a core and < 60 MB resident\n");
    for (const ModeResult& r : results) {
        if (!r.failure.empty()) continue;
        double listening = r.statusMs.empty() ? median(r.listenerMs) : median(r.statusMs);
        double idle = std::max(r.idleFresh.runPercent, r.idleAfterClient.runPercent);
        double rss = std::max(r.idleFresh.residentMB, r.idleAfterClient.residentMB);
        std::printf("%s: start-up %s, idle CPU %s, memory %s\n", r.mode.c_str(),
                    listening < 500 ? "met" : "MISSED", idle < 0.2 ? "met" : "MISSED",
                    rss < 60 ? "met" : "MISSED");
    }
    std::error_code error;
    std::filesystem::remove_all(root, error);
    return ok ? 0 : 1;
}

}  // namespace
}  // namespace quorvel

int main(int argc, char** argv) {
    return quorvel::run(argc, argv);
}
