// Glass to glass: from a change on the screen to the client's decoded picture showing it.
//
// A drawer window covers a private Xvfb screen and, 60 times a second, stamps a counter
// as a row of large black and white blocks (12 bits and a 4-bit check) and moves a bar;
// the time of each stamp is kept once XSync returns. A client in this process (the
// `quorvel` client's session and H.264 decoder) connects to the real companion program,
// decodes every frame and reads the counter back; the first picture showing a counter
// gives one sample. The reference runs in the same process on the same screen:
// `ffmpeg -f x11grab` -> libx264 with the companion's settings -> MPEG-TS over TCP
// loopback -> an ffmpeg reader decoding to grey frames on a pipe, read the same way.
// Both run inside a private network namespace (the companion's fixed port and the
// reference's port never meet another run's) and the companion and the grabber are
// pinned to the first 2 or 4 cores.
//
// Run: scripts/test-env build/bench/glass_to_glass_bench   (needs root for the namespace)
// QUORVEL_BENCH_SIZES=1280x720,1920x1080,2560x1440  QUORVEL_BENCH_CORES=2,4
// QUORVEL_BENCH_FRAMES=600  QUORVEL_BENCH_LOAD=1920x1080 (the size with the mixed load and the soak)
// QUORVEL_BENCH_SOAK_SECONDS=60 (1800 for the full soak)

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/pairing/pairing_code.h"
#include "kit/wire/input_event.h"
#include "kit/wire/payloads.h"
#include "kit/wire/uuid.h"
#include "kit/wire/video_packet.h"
#include "tools/quorvel/client_session.h"
#include "tools/quorvel/file_sender.h"
#include "tools/quorvel/h264_decoder.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <X11/Xlib.h>
#include <X11/Xutil.h>

// spawn walks this list to build each child's environment, so children inherit whatever this
// process was started with unless a name is overridden.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Number of blocks in the row, the 12 counter bits and the 4 check bits together. Drawing, reading
// and the block size all depend on it.
constexpr int kBits = 16;

// 12 bits of counter, 4 bits of check: a misread block gives a wrong check.
std::uint32_t withCheck(std::uint32_t counter) {
    // The counter wraps at 4096, so a longer count would repeat values.
    counter &= 0xFFF;
    // Xor of the counter's three nibbles and 5. Counter 1 gives 1 ^ 5 = 4, so the word is 0x4001.
    // The constant makes an all-black row invalid: word 0 would need check 5. An all-white row
    // fails too, since 0xFFF needs check 0xA.
    std::uint32_t check = (counter ^ (counter >> 4) ^ (counter >> 8) ^ 0x5) & 0xF;
    return counter | (check << 12);
}
std::optional<std::uint32_t> counterOf(std::uint32_t word) {
    // Recomputes the check from the low 12 bits and compares the whole word. 0x4001 gives 1, while
    // 0x4003 is refused because counter 3 needs 0x6003. One flipped bit is always caught; two
    // flips at the same place in two nibbles cancel out.
    if (withCheck(word & 0xFFF) != word) return std::nullopt;
    return word & 0xFFF;
}

// Where block `bit` of the counter lies on a screen `width` wide: a row near the top-left.
struct Blocks {
    // In screen pixels. At 1280 wide a block is 1280 / 20 = 64 pixels and the row starts at (64,
    // 64), leaving a margin of one block on the left and three on the right.
    int size, x0, y0;
    explicit Blocks(int width)
        : size(width / (kBits + 4)), x0(width / (kBits + 4)), y0(width / (kBits + 4)) {}
    // The centre is the point furthest from the block's edges, where scaling and compression blur
    // the least. At 1280 wide, bit 0 is sampled at x = 96 and bit 15 at x = 1056.
    int centreX(int bit) const { return x0 + bit * size + size / 2; }
    int centreY() const { return y0 + size / 2; }
};

// Reads the counter from a grey (luma) plane of a picture `pw` x `ph` of a screen
// `sw` wide.
std::optional<std::uint32_t> readCounter(const std::uint8_t* luma, int stride, int pw, int sw) {
    Blocks blocks(sw);
    // The picture may be smaller than the screen, so positions are worked out in screen pixels and
    // then scaled. For a 1920 wide screen and a 960 wide picture, bit 0 moves from x = 144 to x =
    // 72.
    double scale = double(pw) / sw;
    std::uint32_t word = 0;
    for (int bit = 0; bit < kBits; ++bit) {
        int x = int(blocks.centreX(bit) * scale), y = int(blocks.centreY() * scale);
        // A single sample per block, split at the middle of the luma range. Rows are stepped by
        // the stride, which in a decoded frame can be larger than the visible width. Bit 0 is the
        // leftmost block, the same order in which Drawer::run paints them.
        if (luma[y * stride + x] > 128) word |= 1u << bit;
    }
    // A picture without the row, or one caught half drawn, most often fails the check here and so
    // gives no sample.
    return counterOf(word);
}

// Handle to a process started by spawn. It has no destructor, so stop() has to be called to end
// the process and close the pipe.
struct Child {
    pid_t pid = -1;
    int out = -1;  // its stdout when piped
    // Can be called again, or on a child that never started: both fields go back to -1 and are
    // tested first. The signals go to -pid, the whole process group, which works because spawn
    // makes each child the leader of its own group.
    void stop() {
        if (pid > 0) {
            ::kill(-pid, SIGTERM);
            // Gives the group up to 50 x 100 ms = 5 s to end by itself. Polling with WNOHANG also
            // reaps the child, so no zombie is left; after that it is killed and waited for
            // without a limit.
            for (int i = 0; i < 50; ++i) {
                if (::waitpid(pid, nullptr, WNOHANG) == pid) {
                    pid = -1;
                    break;
                }
                std::this_thread::sleep_for(100ms);
            }
            if (pid > 0) {
                ::kill(-pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
            pid = -1;
        }
        if (out >= 0) ::close(out);
        out = -1;
    }
};

// Starts `argv` in its own process group; stdout to a pipe (pipeOut) or to `log`.
Child spawn(std::vector<std::string> argv, const std::vector<std::string>& env, const std::string& log,
            bool pipeOut, int extraFd = -1) {
    Child child;
    int fds[2] = {-1, -1};
    // Close-on-exec keeps both pipe ends out of this and later children. The copy that dup2 makes
    // on descriptor 1 does not carry the flag, so the child still gets its stdout.
    if (pipeOut && ::pipe2(fds, O_CLOEXEC) != 0) return child;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Stdin is /dev/null so that a child such as ffmpeg cannot read from the bench's terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (pipeOut)
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Stderr gets its own file next to the log, which the error messages of both measurements
    // quote.
    posix_spawn_file_actions_addopen(&actions, 2, (log + ".err").c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    // The child finds the extra descriptor under the fixed number 3; Xvfb is told to write its
    // display number there.
    if (extraFd >= 0) posix_spawn_file_actions_adddup2(&actions, extraFd, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Group 0 means a new group whose id is the child's own pid. Child::stop relies on this when
    // it signals -pid.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        // The name keeps its '=', so an override of "HOME=" does not also drop a variable that
        // merely begins with HOME.
        std::string entry = *e, name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        // An inherited entry is left out when env sets the same name. With both in the list, the
        // child's lookup could find the inherited one first.
        for (const auto& x : env) replaced = replaced || x.rfind(name, 0) == 0;
        if (!replaced) environment.push_back(entry);
    }
    environment.insert(environment.end(), env.begin(), env.end());
    // These arrays hold pointers into argv and environment, so neither vector may change before
    // posix_spawnp returns. Both lists must end with a null pointer.
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    // A failed start is reported only through pid = -1. The read end of the pipe is still handed
    // over, and with no writer left it gives end of file at once.
    if (posix_spawnp(&child.pid, args[0], &actions, &attributes, args.data(), envp.data()) != 0)
        child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent's copy of the write end must be closed; while it stays open, reading never
    // reaches end of file, even after the child has ended.
    if (pipeOut) {
        ::close(fds[1]);
        child.out = fds[0];
    }
    return child;
}

// Gives an empty string when the file cannot be opened, which lets callers poll for a log that
// does not exist yet.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The drawer: a full-screen window stamped with a counter at 60 Hz; stamp times kept.
class Drawer {
public:
    Drawer(Display* display, int width, int height) : display_(display), width_(width), height_(height) {
        XSetWindowAttributes a{};
        // Keeps a window manager from moving, framing or resizing the window, so window
        // coordinates equal screen coordinates.
        a.override_redirect = True;
        a.background_pixel = 0x404040;
        window_ =
            XCreateWindow(display, DefaultRootWindow(display), 0, 0, unsigned(width), unsigned(height), 0,
                          CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
        XMapRaised(display, window_);
        gc_ = XCreateGC(display, window_, 0, nullptr);
        XSync(display, False);
        // One slot for each value of the 12-bit counter. A default time point marks a counter that
        // has not been drawn.
        stamps_.assign(4096, Clock::time_point{});
    }
    ~Drawer() {
        XFreeGC(display_, gc_);
        XDestroyWindow(display_, window_);
        XSync(display_, False);
    }
    // Draws counters 1..frames at 60 Hz (returns when done or `stop`).
    void run(int frames, const std::atomic<bool>& stop) {
        {
            // run() is called several times on one Drawer and restarts at 1 each time, so the old
            // stamps and lastSeen_ have to go. A late picture from the earlier run then finds an
            // empty slot until this run reaches the same number.
            std::lock_guard lock(mutex_);
            std::fill(stamps_.begin(), stamps_.end(), Clock::time_point{});
            lastSeen_ = 0;
        }
        Blocks blocks(width_);
        auto next = Clock::now();
        // Starts at 1 because seen() treats 0 as no counter.
        for (int n = 1; n <= frames && !stop; ++n) {
            std::uint32_t word = withCheck(std::uint32_t(n));
            // A moving bar: the picture changes beyond the counter, as a screen does.
            XSetForeground(display_, gc_, 0x404040);
            // Wipes the strip the bar moves in. It lies from half the height to five eighths, 360
            // to 450 on a 720 line screen, well below the counter row, which ends at 128 there.
            XFillRectangle(display_, window_, gc_, 0, height_ / 2, unsigned(width_), unsigned(height_ / 8));
            XSetForeground(display_, gc_, 0xC08040);
            // The bar moves 17 pixels a frame and wraps at the width: at 1280 wide, frame 100 has
            // it at 1700 % 1280 = 420.
            XFillRectangle(display_, window_, gc_, (n * 17) % width_, height_ / 2, unsigned(width_ / 10),
                           unsigned(height_ / 8));
            for (int bit = 0; bit < kBits; ++bit) {
                XSetForeground(display_, gc_, (word >> bit) & 1 ? 0xFFFFFF : 0x000000);
                XFillRectangle(display_, window_, gc_, blocks.x0 + bit * blocks.size, blocks.y0,
                               unsigned(blocks.size), unsigned(blocks.size));
            }
            // Xlib only queues the drawing calls. XSync sends them and waits until the server has
            // carried them out, so the stamp marks a counter that is really on the screen.
            XSync(display_, False);
            {
                std::lock_guard lock(mutex_);
                stamps_[std::size_t(n)] = Clock::now();
            }
            // The deadline moves by a fixed step from the start, not from when the drawing ended,
            // so delays do not add up. After a slow frame the sleep returns at once until the
            // schedule is caught up; 600 frames take about 10 s.
            next += std::chrono::microseconds(16667);
            std::this_thread::sleep_until(next);
        }
    }
    // The latency of a counter seen now, once per counter.
    std::optional<double> seen(std::uint32_t counter, Clock::time_point at) {
        // The decoding thread calls this while run() writes stamps on another thread.
        std::lock_guard lock(mutex_);
        if (counter == 0 || counter >= stamps_.size() || stamps_[counter] == Clock::time_point{})
            return std::nullopt;
        // Repeats and older counters give nothing. For pictures showing 5, 5, 7, 6 only 5 and 7
        // are sampled, and 6 is lost for good, so the seen/drawn column shows how many counters
        // were skipped.
        if (counter <= lastSeen_) return std::nullopt;
        lastSeen_ = counter;
        return std::chrono::duration<double, std::milli>(at - stamps_[counter]).count();
    }
    std::uint32_t lastSeen() {
        std::lock_guard lock(mutex_);
        return lastSeen_;
    }

private:
    Display* display_;
    int width_, height_;
    Window window_;
    GC gc_;
    std::mutex mutex_;
    std::vector<Clock::time_point> stamps_;
    std::uint32_t lastSeen_ = 0;
};

// A small window of its own X connection and thread that turns white or black at
// each button press on it (the "photon" of input to photon).
class ClickPatch {
public:
    ClickPatch(const std::string& displayName, int x, int y, int size) : size_(size) {
        display_ = XOpenDisplay(displayName.c_str());
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.background_pixel = 0x000000;
        window_ =
            XCreateWindow(display_, DefaultRootWindow(display_), x, y, unsigned(size), unsigned(size), 0,
                          CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
        // Without this selection the server would not deliver button presses to this window.
        XSelectInput(display_, window_, ButtonPressMask);
        XMapRaised(display_, window_);
        XSync(display_, False);
        // From here until the destructor joins it, only this thread uses the connection. It starts
        // after the window is mapped and synced, and all other members are already set.
        thread_ = std::thread([this] {
            bool white = false;
            while (!stop_) {
                // Empties the event queue before sleeping. A press that arrives during the 1 ms
                // sleep is noticed up to about that much later, which limits how exact the press
                // time is.
                while (XPending(display_)) {
                    XEvent e;
                    XNextEvent(display_, &e);
                    if (e.type != ButtonPress) continue;
                    // Taken before the repaint, so the input delay does not include the painting.
                    lastPress_ = Clock::now().time_since_epoch().count();
                    white = !white;
                    // Setting the background does not alter what is shown; XClearWindow does the
                    // painting. XSync then pushes it out at once instead of leaving it in Xlib's
                    // buffer.
                    XSetWindowBackground(display_, window_, white ? 0xFFFFFF : 0x000000);
                    XClearWindow(display_, window_);
                    XSync(display_, False);
                }
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    ~ClickPatch() {
        // The order matters: the thread must have ended before the window and connection it uses
        // are destroyed.
        stop_ = true;
        thread_.join();
        XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }

    // When the latest press reached this window, if that was at or after `since`.
    std::optional<Clock::time_point> pressedSince(Clock::time_point since) const {
        // lastPress_ holds ticks of the same steady clock the caller uses, so the two can be
        // compared directly. Before any press it is 0, the clock's epoch, which is earlier than
        // any click and gives nothing.
        Clock::time_point at{Clock::duration(lastPress_.load())};
        if (at < since) return std::nullopt;
        return at;
    }

private:
    Display* display_;
    Window window_;
    int size_;
    std::atomic<Clock::rep> lastPress_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// All that one run yields. Times are in milliseconds unless the field says otherwise; a non-empty
// error makes main print the failure instead of the figures.
struct Result {
    std::vector<double> samples;
    std::vector<double> inputSamples;  // input to photon (companion only)
    std::vector<double> inputDelays;   // the client's send to the press reaching the window
    // The same three while a 1 GiB file goes over the same connection (companion only).
    std::vector<double> loadedSamples, loadedInputSamples, loadedInputDelays;
    // From the offer until the client's send queue is empty, not until the companion has stored
    // the file.
    double fileSeconds = 0;
    // Soak: per interval, the companion's resident memory and the longest gap between frames.
    struct SoakRow {
        // Whole seconds since the soak began, rounded down.
        int second;
        double rssMB;
        double maxGapMs;
        // Video messages received in the interval, counted before decoding.
        std::size_t frames;
    };
    std::vector<SoakRow> soak;
    // The number of counters asked for, used as the denominator of seen/drawn.
    int drawn = 0;
    std::string error;
    double percentile(double p) const { return percentileOf(samples, p); }
    // Takes a copy because it sorts, leaving the samples in their order of arrival. Picks the
    // nearest rank without interpolating: with 60 samples p99 is int(0.99 * 59 + 0.5) = 58, the
    // second largest. No samples give 0.
    static double percentileOf(std::vector<double> s, double p) {
        if (s.empty()) return 0;
        std::sort(s.begin(), s.end());
        return s[std::min(s.size() - 1, std::size_t(p * double(s.size() - 1) + 0.5))];
    }
};

// Range syntax for taskset: 4 cores give "0-3", 1 core gives "0-0".
std::string cpuList(int cores) {
    return "0-" + std::to_string(cores - 1);
}

// The kernel gives VmRSS in kB, so 51200 becomes 50.0. atof skips the leading blanks and stops at
// the unit. A process that is gone gives 0.
double residentMB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    return 0;
}

Result measureCompanion(Display* display, const std::string& displayName, int width, int height, int cores,
                        int frames, const std::filesystem::path& dir, bool withLoad, int soakSeconds) {
    // The steps share one connection and one decoder: start the companion, take its code from the
    // log, connect, warm up, then counter, clicks, file load and soak. Later steps depend on the
    // decoder having seen the frames of the earlier ones.
    Result result;
    // A home of its own for each run, so the companion neither reads nor changes the settings of
    // the user running the bench.
    auto home = dir / "companion";
    std::filesystem::create_directories(home / "run");
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
    std::string log = (dir / "companion.log").string();
    // A socket path where nothing listens, used for both buses so that the host's real ones are
    // not reached.
    std::string missing = "unix:path=" + (dir / "no-bus").string();
    Child companion = spawn(
        {"taskset", "-c", cpuList(cores),
         std::string(QUORVEL_BINARY_DIR) + "/Quorvel_Companion/quorvel-companion", "--headless",
         "--show-invite"},
        {"DISPLAY=" + displayName, "HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string(),
         "XDG_CACHE_HOME=" + (home / ".cache").string(), "XDG_RUNTIME_DIR=" + (home / "run").string(),
         "DBUS_SESSION_BUS_ADDRESS=" + missing, "DBUS_SYSTEM_BUS_ADDRESS=" + missing},
        log, false);
    std::optional<quorvel::Data> secret;
    // 32 characters of digits, capitals and dashes, taken from what --show-invite makes the
    // companion print.
    std::regex code("enter this code: ([0-9A-Z-]{32})");
    bool reset = false;
    // Up to 200 polls, 50 ms apart, so roughly 10 s for the companion to come up.
    for (int i = 0; i < 200 && !secret; ++i) {
        std::smatch m;
        // Kept in a named string because the match results point into it and are read after the
        // search.
        std::string text = readFile(log);
        // No session bus, so no keyring: the companion waits for one rather than replace
        // a paired phone's code. A reset (what --reset-pairing sends) gives it one now.
        if (!reset && text.find("once the keyring gives the stored secret") != std::string::npos) {
            ::kill(companion.pid, SIGUSR1);
            // The log keeps the sentence, so without this flag the signal would be sent again on
            // each poll.
            reset = true;
        }
        if (std::regex_search(text, m, code) && text.find("Waiting for") != std::string::npos)
            secret = quorvel::PairingCode::parse(m[1].str());
        else
            std::this_thread::sleep_for(50ms);
    }
    if (!secret) {
        // Both logs are read before the companion is stopped and go into the error, since the
        // run's directory is normally deleted at the end.
        result.error = "the companion did not start: " + readFile(log) + readFile(log + ".err");
        companion.stop();
        return result;
    }
    // An exception that reaches the handler below becomes this run's error, and the companion is
    // stopped on either way out.
    try {
        auto session = quorvel::ClientSession::connect(
            {asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 52710)}, *secret, 10s, "bench");
        session->keepMedia(true);
        session->hello("bench", 10s);
        Drawer drawer(display, width, height);
        std::atomic<bool> stop{false};
        // Let the stream settle (first keyframe, the encoder's start) before stamping.
        quorvel::H264Decoder decoder(2);
        auto warm = Clock::now() + 1500ms;
        while (Clock::now() < warm) {
            // The pictures are dropped, but the frames must still be decoded: later H.264 frames
            // are built from earlier ones.
            auto m = session->next(100ms);
            if (m && m->kind == quorvel::rawValue(quorvel::MessageKind::videoFrame))
                decoder.decode(quorvel::VideoPacket::decode(m->data));
        }
        auto lastRequest = Clock::now();
        // Decodes one message if it is a video frame; the picture, if one completed.
        auto decodeNext = [&](std::chrono::milliseconds wait) -> std::optional<quorvel::DecodedPicture> {
            // A timeout, another kind of message and a frame that completes no picture all return
            // nothing. The callers simply loop until their own deadline.
            auto m = session->next(wait);
            if (!m || m->kind != quorvel::rawValue(quorvel::MessageKind::videoFrame)) return std::nullopt;
            auto picture = decoder.decode(quorvel::VideoPacket::decode(m->data));
            // At most one request each 500 ms. Frames keep coming until the keyframe arrives, and
            // each of them would otherwise trigger another request.
            if (decoder.needsKeyframe() && Clock::now() - lastRequest > 500ms) {
                session->send(quorvel::MessageKind::requestKeyframe);
                lastRequest = Clock::now();
            }
            return picture;
        };
        // Draws on a second thread while this one decodes. `until` may end the round early, which
        // the load test uses once the file is through; null means run to the deadline.
        auto glass = [&](Drawer& drawer, int count, std::vector<double>& samples,
                         const std::atomic<bool>* until) {
            std::atomic<bool> stop{false};
            std::thread drawing([&] { drawer.run(count, stop); });
            // 17 ms a frame is slightly more than the real period, plus 1.5 s for the last
            // pictures to arrive. 600 frames are drawn in about 10 s and watched for 11.7 s.
            auto end = Clock::now() + std::chrono::milliseconds(count * 17 + 1500);
            while (Clock::now() < end && !(until && *until)) {
                auto picture = decodeNext(100ms);
                if (!picture) continue;
                // Read after decoding, which belongs to the latency, and before the blocks are
                // read, which does not.
                auto at = Clock::now();
                const AVFrame* f = picture->frame();
                if (auto c = readCounter(f->data[0], f->linesize[0], f->width, width))
                    if (auto ms = drawer.seen(*c, at)) samples.push_back(*ms);
            }
            // The drawing thread refers to locals of this call, so it has to be joined before
            // returning.
            stop = true;
            drawing.join();
        };
        // No frames: the soak alone.
        if (frames > 0) {
            glass(drawer, frames, result.samples, nullptr);
            result.drawn = frames;

            // Input to photon: a click on the patch, until a decoded picture shows its new colour.
            Blocks blocks(width);
            // Placed clear of the counter row: at 1280 wide the row covers y 64 to 128, the patch
            // y 256 to 384 and x 64 to 192. Its window is mapped above the drawer's, so the
            // drawing does not paint over it.
            int patchX = blocks.x0, patchY = blocks.y0 + 3 * blocks.size, patchSize = 2 * blocks.size;
            ClickPatch patch(displayName, patchX, patchY, patchSize);
            std::this_thread::sleep_for(200ms);
            // Positions are fractions of the screen; at 1280x720 the patch centre (128, 320) is
            // sent as 0.1 and 0.444. The clicks that follow carry no position, so the pointer has
            // to be on the patch first.
            session->sendJson(quorvel::MessageKind::input, quorvel::InputEvent{quorvel::InputEvents::MoveTo{
                                                               double(patchX + patchSize / 2) / width,
                                                               double(patchY + patchSize / 2) / height}});
            auto patchIsWhite = [&](const AVFrame* f) {
                double scale = double(f->width) / width;
                // Up and left of the click point: the pointer drawn into the picture hangs
                // down and right from there.
                int x = int((patchX + patchSize / 4) * scale), y = int((patchY + patchSize / 4) * scale);
                return f->data[0][y * f->linesize[0] + x] > 128;
            };
            // Kept across calls of clicks(), because an unchanged screen may bring no new picture
            // to read the colour from. Empty until a first picture has been read.
            std::optional<bool> shown;  // the patch in the newest decoded picture
            auto clicks = [&](int count, std::vector<double>& samples, std::vector<double>& delays,
                              const std::atomic<bool>* until) {
                // Gives up to `count` samples: a click is not sent while the patch's colour is
                // unknown, and one whose change does not show within 2 s adds nothing.
                for (int click = 0; click < count && !(until && *until); ++click) {
                    // Drain what is queued (the previous change may still be arriving), then
                    // click and wait for the other colour.
                    auto settle = Clock::now() + 100ms;
                    while (Clock::now() < settle)
                        if (auto picture = decodeNext(10ms)) shown = patchIsWhite(picture->frame());
                    if (!shown) continue;
                    // Each press flips the patch, so the expected colour is the opposite of the
                    // one last shown. That is why a late change has to be drained first; it would
                    // be taken for the answer to this click.
                    bool want = !*shown;
                    auto sent = Clock::now();
                    session->sendJson(quorvel::MessageKind::input,
                                      quorvel::InputEvent{quorvel::InputEvents::Click{}});
                    auto giveUp = sent + 2s;
                    while (Clock::now() < giveUp) {
                        auto picture = decodeNext(100ms);
                        if (!picture) continue;
                        shown = patchIsWhite(picture->frame());
                        if (*shown == want) {
                            samples.push_back(
                                std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
                            // Splits the total: this part runs from the send to the window's
                            // press, and the rest is repainting, encoding, sending and decoding.
                            // It is recorded only for clicks that also gave a sample.
                            if (auto pressed = patch.pressedSince(sent))
                                delays.push_back(
                                    std::chrono::duration<double, std::milli>(*pressed - sent).count());
                            break;
                        }
                    }
                    // Pauses of 0, 7, 14, 21, 28, 35, 2 ms and so on, so that the clicks fall at
                    // different points of the 16.7 ms frame period rather than in step with it.
                    std::this_thread::sleep_for(std::chrono::milliseconds((click * 7) % 40));
                }
            };
            clicks(60, result.inputSamples, result.inputDelays, nullptr);

            // Mixed load: a 1 GiB file through the same connection (as the client sends one:
            // at most its window of 256 KiB chunks waiting), meanwhile the counter and the clicks.
            if (withLoad) {
                std::atomic<bool> fileDone{false};
                auto fileStart = Clock::now();
                // Sends on its own thread, while this one goes on receiving and measuring over the
                // same session.
                std::thread sender([&] {
                    constexpr std::int64_t size = 1ll << 30;
                    const auto id = quorvel::Uuid::random();
                    session->sendJson(quorvel::MessageKind::fileStart,
                                      quorvel::FileOffer{id, "load.bin", size});
                    // 256 KiB, which divides 1 GiB into exactly 4096 chunks, so no shorter last
                    // chunk is needed.
                    quorvel::Data chunk(256 * 1024, 0x5A);
                    for (std::int64_t sent = 0; sent < size; sent += std::int64_t(chunk.size())) {
                        // Holds the sender back while the queue is full. Otherwise the whole file
                        // would be queued in memory at once instead of at the client's normal
                        // pace.
                        while (session->queuedSends() >= quorvel::FileSender::maxQueuedChunks)
                            std::this_thread::sleep_for(1ms);
                        session->send(quorvel::MessageKind::fileChunk, chunk);
                    }
                    // Queued after the last chunk. The wait below it makes the measured time cover
                    // the sending too, not just the queueing.
                    session->sendJson(quorvel::MessageKind::fileEnd, quorvel::FileEnd{id});
                    while (session->queuedSends() > 0) std::this_thread::sleep_for(1ms);
                    result.fileSeconds = std::chrono::duration<double>(Clock::now() - fileStart).count();
                    // Set last, after the time is stored. It ends the measuring loop and also cuts
                    // short a round in progress.
                    fileDone = true;
                });
                // Short rounds in turn, so that both kinds of sample are spread over the transfer.
                // A round of 60 counters draws for about 1 s, and run() starts each one again at
                // 1.
                while (!fileDone) {
                    clicks(8, result.loadedInputSamples, result.loadedInputDelays, &fileDone);
                    glass(drawer, 60, result.loadedSamples, &fileDone);
                }
                // The join comes before the result is read, so fileSeconds is complete by then.
                sender.join();
            }
        }

        // Soak: changing content at 60 Hz and a click every 2 s, for soakSeconds.
        if (soakSeconds > 0) {
            // Drawn in rounds of 600, which keeps the count within the 12 bits however long the
            // soak is. Nobody reads the counters here; they only keep the picture changing.
            std::atomic<bool> stop{false};
            std::thread drawing([&] {
                while (!stop) drawer.run(600, stop);
            });
            // lastFrame starts at the beginning of the soak, so the first gap includes the wait
            // for the first frame.
            auto start = Clock::now(), lastFrame = Clock::now(), lastClick = Clock::now();
            auto nextRow = start + 10s;
            double maxGap = 0;
            std::size_t count = 0;
            while (Clock::now() < start + std::chrono::seconds(soakSeconds)) {
                // The short timeout keeps clicks and rows going even when no frames arrive.
                auto m = session->next(50ms);
                auto now = Clock::now();
                if (m && m->kind == quorvel::rawValue(quorvel::MessageKind::videoFrame)) {
                    // A gap is measured when the frame ending it arrives and belongs to that
                    // interval. An interval without frames shows gap 0 and 0 frames, which is why
                    // soakHolds looks at the frame count.
                    maxGap =
                        std::max(maxGap, std::chrono::duration<double, std::milli>(now - lastFrame).count());
                    lastFrame = now;
                    ++count;
                    decoder.decode(quorvel::VideoPacket::decode(m->data));
                }
                // The patch is gone by now, so a click changes nothing on the screen and only
                // keeps the input path busy.
                if (now - lastClick > 2s) {
                    session->sendJson(quorvel::MessageKind::input,
                                      quorvel::InputEvent{quorvel::InputEvents::Click{}});
                    lastClick = now;
                }
                if (now >= nextRow) {
                    // The pid is the companion's own: taskset replaces itself with the program it
                    // starts and keeps the pid.
                    result.soak.push_back(
                        {int(std::chrono::duration_cast<std::chrono::seconds>(now - start).count()),
                         residentMB(companion.pid), maxGap, count});
                    maxGap = 0;
                    count = 0;
                    // Steps from the planned time, not from `now`, so late rows do not push the
                    // later ones back.
                    nextRow += 10s;
                }
            }
            // Ends the current round as well as the outer loop, since run() checks the same flag.
            stop = true;
            drawing.join();
        }
        session->close();
    } catch (const std::exception& e) {
        result.error = e.what();
    }
    companion.stop();
    return result;
}

Result measureReference(Display* display, const std::string& displayName, int width, int height, int cores,
                        int frames, const std::filesystem::path& dir) {
    Result result;
    std::string port = "52790";
    std::string log = (dir / "reference").string();
    // Listens on the port and writes bare grey pictures, width x height bytes each with no header
    // between them. It is not pinned to cores, just as the client in the companion's run is not.
    Child reader =
        spawn({"ffmpeg", "-loglevel", "error",      "-threads", "1",
               "-flags", "low_delay", "-probesize", "500000",   "-analyzeduration",
               "500000", "-f",        "mpegts",     "-i",       "tcp://127.0.0.1:" + port + "?listen=1",
               "-f",     "rawvideo",  "-pix_fmt",   "gray",     "pipe:1"},
              {}, log + "-reader", true);
    // The reader has to be listening before the grabber connects.
    std::this_thread::sleep_for(300ms);
    // libx264 with the companion's settings.
    Child grabber = spawn({"taskset",
                           "-c",
                           cpuList(cores),
                           "ffmpeg",
                           "-loglevel",
                           "error",
                           "-f",
                           "x11grab",
                           "-framerate",
                           "60",
                           "-video_size",
                           std::to_string(width) + "x" + std::to_string(height),
                           "-i",
                           displayName,
                           "-c:v",
                           "libx264",
                           "-preset",
                           "superfast",
                           "-tune",
                           "zerolatency",
                           "-threads",
                           std::to_string(std::min(cores, 4)),
                           "-bf",
                           "0",
                           "-g",
                           "600",
                           "-crf",
                           "20",
                           "-maxrate",
                           "4M",
                           "-bufsize",
                           "2M",
                           "-pix_fmt",
                           "yuv420p",
                           "-x264-params",
                           "sliced-threads=1:subme=0:weightp=0:scenecut=0:psy=0:aq-mode=0",
                           "-flush_packets",
                           "1",
                           "-muxdelay",
                           "0",
                           "-muxpreload",
                           "0",
                           "-f",
                           "mpegts",
                           "tcp://127.0.0.1:" + port},
                          {"DISPLAY=" + displayName}, log + "-grabber", false);
    Drawer drawer(display, width, height);
    std::atomic<bool> stop{false};
    // Holds exactly one picture. The pipe has no markers, so pictures are told apart by counting
    // bytes alone: 1280x720 is 921600.
    std::vector<std::uint8_t> frame(std::size_t(width) * std::size_t(height));
    // Lives outside the lambda on purpose. The warm-up may stop in the middle of a picture and the
    // measuring call must go on from there; starting at 0 would shift each later picture.
    std::size_t filled = 0;
    // Returns false when the pipe ends or fails, true when the time is up.
    auto readFrames = [&](Clock::time_point until, bool measure) {
        while (Clock::now() < until) {
            // The 100 ms limit lets the deadline be checked while no data comes.
            pollfd p{reader.out, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            // Asks only for the rest of the current picture, so bytes of the next one stay in the
            // pipe.
            ssize_t n = ::read(reader.out, frame.data() + filled, frame.size() - filled);
            if (n <= 0) return false;
            filled += std::size_t(n);
            if (filled < frame.size()) continue;
            filled = 0;
            if (!measure) continue;
            // The moment the picture's last byte is in, matching the companion's time after
            // decoding.
            auto at = Clock::now();
            if (auto c = readCounter(frame.data(), width, width, width))
                if (auto ms = drawer.seen(*c, at)) result.samples.push_back(*ms);
        }
        return true;
    };
    // The warm-up must read the pictures although they are dropped: a full pipe would block the
    // reader and hold up everything behind it.
    if (!readFrames(Clock::now() + 2500ms, false))
        result.error = "the ffmpeg reader ended: " + readFile(log + "-reader.err");
    if (result.error.empty()) {
        std::thread drawing([&] { drawer.run(frames, stop); });
        // If the reader ends early, the samples taken so far still count; with none at all, the
        // check at the end reports an error.
        readFrames(Clock::now() + std::chrono::milliseconds(frames * 17 + 1500), true);
        stop = true;
        drawing.join();
        result.drawn = frames;
    }
    grabber.stop();
    // Also closes the pipe that readFrames was reading.
    reader.stop();
    if (result.samples.empty() && result.error.empty())
        result.error = "no frames: " + readFile(log + "-grabber.err") + readFile(log + "-reader.err");
    return result;
}

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream s(text);
    // Empty items are dropped, so "2,,4" and "2,4," both give 2 and 4.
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
    // Judged by the last row: a soak whose last row is at 60 s is compared with 30 s, one that
    // reaches 1800 s with 60 s.
    const int warmUp = rows.back().second >= 120 ? 60 : 30;
    // Ends as the last row not later than the warm-up. Seconds are rounded down, so a row taken at
    // 30.02 s still counts as 30. If no row is that early, the first one is used.
    const Result::SoakRow* base = &rows.front();
    for (const auto& row : rows)
        if (row.second <= warmUp) base = &row;
    // From 100 MB to 104 MB gives 1.04 and passes; 106 MB gives 1.06 and fails.
    const double growth = rows.back().rssMB / base->rssMB;
    const bool flowing =
        std::all_of(rows.begin(), rows.end(), [](const auto& row) { return row.frames > 0; });
    std::printf("Soak: VmRSS at the end / at %d s: %.3f (at most 1.05), frames in every interval: %s\n",
                base->second, growth, flowing ? "yes" : "no");
    return growth <= 1.05 && flowing;
}

// Each size gets its own X server, and for each core count the reference runs first and is stopped
// before the companion starts, so the two do not compete for the cores.
int main(int argc, char** argv) {
    // --soak SECONDS: only the soak, at the load size on the most cores, judged by
    // soakHolds (exit 1 when it fails; 77 when it cannot run here).
    int soakOnly = 0;
    // The loop stops one short of the end so that a value always follows the option. A value that
    // is not a number gives 0, which means the normal run.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--soak") soakOnly = std::atoi(argv[i + 1]);
    // Done before any thread or child is started, because they inherit the network namespace from
    // the one that creates them.
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) {
        std::cout << "glass_to_glass_bench: skipped (needs root for a private network namespace)\n";
        // With this set to 1, a soak that cannot run here is a failure instead of a skip.
        const char* required = std::getenv("QUORVEL_REQUIRE_SERVICES");
        if (soakOnly) return required && std::string(required) == "1" ? 1 : 77;
        return 0;
    }
    // A new network namespace starts with its loopback down, and both paths connect over
    // 127.0.0.1.
    if (std::system("ip link set lo up") != 0) {
        std::cout << "glass_to_glass_bench: cannot bring up loopback in the namespace\n";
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
    // The largest count after limiting to the machine's cores; in a normal run the soak is done
    // only at this count.
    int coreCountsMax = 0;
    for (const auto& c : coreCounts)
        coreCountsMax = std::max(
            coreCountsMax, std::min<int>(std::atoi(c.c_str()), int(std::thread::hardware_concurrency())));
    // 0 makes measureCompanion skip the counter, click and load parts.
    int frames = soakOnly ? 0 : framesVar ? std::atoi(framesVar) : 600;
    bool soakFailed = false;
    const char* base = std::getenv("QUORVEL_TEST_ROOT");
    // mkdtemp writes the chosen name over the X characters, so it needs a string it may change.
    std::string pattern = std::string(base ? base : "/tmp") + "/glass-bench.XXXXXX";
    std::filesystem::path root = ::mkdtemp(pattern.data());

    if (!soakOnly) {
        std::printf(
            "Glass to glass, %d frames at 60 Hz per run (ms from the stamp's XSync to the decoded "
            "picture)\n\n",
            frames);
        std::printf("| Size | Cores | Path | p50 | p95 | p99 | seen/drawn | p50 / reference p50 |\n");
        std::printf("|---|---|---|---|---|---|---|---|\n");
    }
    for (const auto& size : sizes) {
        // atoi stops at the 'x', so "1280x720" gives 1280, and the text after the 'x' gives 720.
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
            // Xvfb chooses a free display number and writes it to this pipe once it is ready. The
            // parent closes its write end after the spawn, so if Xvfb dies the read returns 0 at
            // once instead of waiting out the 10 s.
            if (::pipe(fds) != 0) return 1;
            xvfb = spawn(
                {"Xvfb", "-displayfd", "3", "-screen", "0", size + "x24", "-nolisten", "tcp", "-noreset"}, {},
                (dir / "xvfb.log").string(), false, fds[1]);
            ::close(fds[1]);
            // Zeroed and read one byte short, so the text is always terminated. "99\n" becomes
            // ":99".
            char number[16] = {};
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, 10000) > 0 && ::read(fds[0], number, sizeof number - 1) > 0) {
                displayName = ":" + std::string(number, std::strcspn(number, "\n"));
                // Retries the connection for about 2 s.
                for (int i = 0; i < 20 && display == nullptr; ++i) {
                    display = XOpenDisplay(displayName.c_str());
                    if (display == nullptr) std::this_thread::sleep_for(100ms);
                }
            }
            ::close(fds[0]);
            // A server that could not be used is stopped before the next attempt starts another.
            if (display == nullptr) xvfb.stop();
        }
        if (display == nullptr) {
            std::printf("| %s | - | no X server of this size could be opened | | | | | |\n", size.c_str());
            continue;
        }
        for (const auto& coresText : coreCounts) {
            int cores = std::min<int>(std::atoi(coresText.c_str()), int(std::thread::hardware_concurrency()));
            // Named after the count as it was written, so "2" and "4" keep separate logs even
            // where both are limited to the same number of cores.
            auto runDir = dir / coresText;
            std::filesystem::create_directories(runDir);
            Result reference =
                soakOnly ? Result{}
                         : measureReference(display, displayName, width, height, cores, frames, runDir);
            bool withLoad = !soakOnly && size == loadSize;
            const char* soakVar = std::getenv("QUORVEL_BENCH_SOAK_SECONDS");
            // In soak mode the option gives the length. Otherwise only the load size at the
            // largest core count is soaked, for 60 s unless the variable says otherwise.
            int soakSeconds = soakOnly ? soakOnly
                              : size == loadSize && cores == coreCountsMax
                                  ? (soakVar ? std::atoi(soakVar) : 60)
                                  : 0;
            Result ours = measureCompanion(display, displayName, width, height, cores, frames, runDir,
                                           withLoad, soakSeconds);
            for (auto* r : {&ours, &reference}) {
                bool isOurs = r == &ours;
                // In soak mode this table shows nothing but a failure of the companion; the soak
                // has its own table below.
                if (soakOnly && (!isOurs || r->error.empty())) continue;
                if (!r->error.empty()) {
                    std::printf("| %s | %d | %s | failed: %s | | | | |\n", size.c_str(), cores,
                                isOurs ? "companion" : "reference", r->error.substr(0, 200).c_str());
                    continue;
                }
                // Medians are compared, so the reference's own row shows 1.00. With no reference
                // samples the column shows 0.
                double ratio = reference.samples.empty() ? 0 : r->percentile(0.5) / reference.percentile(0.5);
                std::printf("| %s | %d | %s | %.1f | %.1f | %.1f | %zu/%d | %.2f |\n", size.c_str(), cores,
                            isOurs ? "companion" : "ffmpeg reference", r->percentile(0.5),
                            r->percentile(0.95), r->percentile(0.99), r->samples.size(), r->drawn, ratio);
            }
            if (ours.error.empty() && !soakOnly)
                std::printf("| %s | %d | input to photon (click) | %.1f | %.1f | %.1f | %zu/60 | |\n",
                            size.c_str(), cores, Result::percentileOf(ours.inputSamples, 0.5),
                            Result::percentileOf(ours.inputSamples, 0.95),
                            Result::percentileOf(ours.inputSamples, 0.99), ours.inputSamples.size());
            // Skipped where no file was sent. The last column compares p99 with and without the
            // load, as a ratio for the picture and as a difference in ms for the clicks.
            if (ours.error.empty() && !ours.loadedSamples.empty()) {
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
                // A soak that yielded no rows counts as failed, for example when the companion did
                // not start.
                soakFailed = true;
            }
            // Shows each finished run at once, even when the output goes to a file or a pipe.
            std::fflush(stdout);
        }
        // Closed while the server still runs: XCloseDisplay talks to it, and by default Xlib ends
        // the whole process when the connection is lost.
        XCloseDisplay(display);
        xvfb.stop();
    }
    // Setting this variable to anything keeps the logs of all runs.
    if (!std::getenv("QUORVEL_BENCH_KEEP")) std::filesystem::remove_all(root);
    // Only soak mode turns the verdict into the exit code; a normal run prints it and returns 0.
    return soakOnly && soakFailed ? 1 : 0;
}
