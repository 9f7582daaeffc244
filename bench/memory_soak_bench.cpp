// Resident memory of the companion in long use, against its own value after the first
// minute of the same run.
//
// The built `quorvel-companion --headless` runs inside scripts/test-env (this program
// starts it when not run inside one) and its network namespace; a kit connection plays
// the phone. While a window on the environment's X display changes 30 times a second,
// the phone streams with sound on (noise played into the sound server). Every 30 s a
// command session of its own (as `quorvel clipboard` and `quorvel type` are) takes
// over, sends a clipboard item, types a line, asks for the clipboard and ends, and the
// viewer connects again (a new stream); every 2 minutes the viewer sends a 50 MiB file
// (256 KiB chunks, at most 8 waiting, as the client sends); every 5 a new phone takes
// over the running stream. The companion's VmRSS is read every 10 s. The goal: VmRSS in
// the last minute within 1.5 times its value in the first (the highest sample of each,
// since one may fall between two sessions), exit 1 otherwise.
//
// Before the soak, a probe: 32 connections that hold the secret but never say hello
// each announce a 32 MiB frame and send as much of it as the companion takes; VmRSS is
// read while they are open and 15 s after they were closed.
//
//   memory_soak_bench [--minutes N | --seconds N] [--no-probe]
//
// Allocator settings to compare go to the companion through this program's environment
// (MALLOC_MMAP_THRESHOLD_=131072 memory_soak_bench ...).

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "../tests/support/spawned_program.h"
#include "kit/connection/quorvel_connection.h"
#include "kit/pairing/pairing_invite.h"
#include "kit/wire/file_transfer.h"
#include "kit/wire/quorvel_protocol.h"
#include "kit/wire/uuid.h"

// Last: its macros (KeyPress, ...) would clash with the kit's names.
#include <X11/Xlib.h>

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double goalRatio = 1.5;
constexpr auto sampleEvery = 10s;
constexpr auto chatEvery = 30s;       // clipboard and typing
constexpr auto fileEvery = 120s;      // one 50 MiB file
constexpr auto takeoverEvery = 300s;  // a new phone
constexpr std::size_t fileBytes = 50u << 20;

std::filesystem::path selfPath() {
    return std::filesystem::read_symlink("/proc/self/exe");
}

// The build folder: bench/ lies in it.
std::filesystem::path buildDir() {
    return selfPath().parent_path().parent_path();
}

// The source folder, as CMake recorded it for this build.
std::optional<std::filesystem::path> sourceDir() {
    std::ifstream cache(buildDir() / "CMakeCache.txt");
    std::string line;
    const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    while (std::getline(cache, line))
        if (line.rfind(key, 0) == 0) return std::filesystem::path(line.substr(key.size()));
    return std::nullopt;
}

bool enterTestNamespace() {
    const char* name = std::getenv("QUORVEL_NETNS");
    if (!name || !*name) return false;
    const int fd = ::open((std::string("/run/netns/") + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return entered;
}

double residentMB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    }
    return -1;
}

// The companion, its output read on a thread of its own (a full pipe would stop it).
class Companion : public test::SpawnedProgram {
public:
    Companion(const std::string& program, std::vector<std::string> args, const std::vector<std::string>& env)
        : SpawnedProgram(program, std::move(args), env) {}
    ~Companion() override { stopReading(); }

    void startReading() {
        reader_ = std::thread([this] {
            while (!stop_) readSome(100ms);
        });
    }
    void stopReading() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
    }
    bool waitFor(const std::string& text, std::chrono::seconds timeout) {
        const auto end = Clock::now() + timeout;
        while (Clock::now() < end) {
            {
                std::lock_guard lock(mutex_);
                if (output_.find(text) != std::string::npos) return true;
            }
            if (!reader_.joinable())
                readSome(100ms);
            else
                std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    std::string output() {
        std::lock_guard lock(mutex_);
        return output_;
    }

private:
    void received(std::string_view piece) override {
        std::lock_guard lock(mutex_);
        output_.append(piece);
        if (output_.size() > (1u << 20)) output_.erase(0, output_.size() - (1u << 19));
    }
    std::mutex mutex_;
    std::string output_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

// A window on the whole screen whose picture changes 30 times a second.
class ChangingWindow {
public:
    bool start() {
        display_ = XOpenDisplay(nullptr);
        if (!display_) return false;
        const int screen = DefaultScreen(display_);
        width_ = DisplayWidth(display_, screen);
        height_ = DisplayHeight(display_, screen);
        window_ = XCreateSimpleWindow(display_, RootWindow(display_, screen), 0, 0, unsigned(width_),
                                      unsigned(height_), 0, 0, WhitePixel(display_, screen));
        XMapRaised(display_, window_);
        gc_ = XCreateGC(display_, window_, 0, nullptr);
        XFlush(display_);
        thread_ = std::thread([this] { run(); });
        return true;
    }
    ~ChangingWindow() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (display_) XCloseDisplay(display_);
    }

private:
    void run() {
        auto next = Clock::now();
        for (unsigned long n = 0; !stop_; ++n) {
            // A moving bar and a block of changing shades: a fresh picture each frame.
            XSetForeground(display_, gc_, 0xFFFFFF);
            XFillRectangle(display_, window_, gc_, 0, 0, unsigned(width_), unsigned(height_));
            XSetForeground(display_, gc_, (n * 0x10305) & 0xFFFFFF);
            XFillRectangle(display_, window_, gc_, int(n * 7 % unsigned(width_)), 0, 60, unsigned(height_));
            for (int i = 0; i < 16; ++i) {
                XSetForeground(display_, gc_, ((n + unsigned(i)) * 0x0B1D07) & 0xFFFFFF);
                XFillRectangle(display_, window_, gc_, 40 + i * 50, 80 + int(n % 40), 40, 40);
            }
            XFlush(display_);
            next += 33ms;
            std::this_thread::sleep_until(next);
        }
    }
    Display* display_ = nullptr;
    Window window_ = 0;
    GC gc_ = nullptr;
    int width_ = 0, height_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One phone: a kit connection that counts what the companion sends.
class Phone {
public:
    Phone(const asio::ip::tcp::endpoint& endpoint, const Data& secret)
        : connection_(QuorvelConnection::connect(endpoint, secret)) {
        connection_->start([this](MessageChannel::Event event) { handle(std::move(event)); });
    }
    ~Phone() {
        connection_->cancel();
        connection_->queue().sync([] {});
    }

    bool waitReady(std::chrono::seconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return ready_ || closed_; }) && ready_;
    }
    void hello(const std::string& name) {
        connection_->sendJson(MessageKind::hello, Hello{QuorvelProtocol::version, name});
        connection_->sendJson(MessageKind::audioControl, AudioControl{true});
    }
    void chat(int round) {
        const std::string text = "soak clipboard " + std::to_string(round) + std::string(1000, 'c');
        connection_->sendJson(MessageKind::clipboard, ClipboardItem{text, std::nullopt});
        connection_->send(MessageKind::requestClipboard, {});
        connection_->sendJson(MessageKind::input,
                              InputEvent{InputEvents::Text{"soak " + std::to_string(round)}});
    }
    // Sends one file as the client does and waits for its result; true when saved.
    std::optional<std::string> sendFile(std::size_t size, std::chrono::seconds timeout) {
        const Uuid id = Uuid::random();
        connection_->sendJson(MessageKind::fileStart, FileOffer{id, "soak.bin", std::int64_t(size)});
        const Data chunk(std::size_t(FileTransfer::chunkSize), 0x5A);
        for (std::size_t sent = 0; sent < size;) {
            while (connection_->queuedSends() >= 8) std::this_thread::sleep_for(1ms);
            const std::size_t n = std::min(chunk.size(), size - sent);
            connection_->send(MessageKind::fileChunk, Data(chunk.begin(), chunk.begin() + std::ptrdiff_t(n)));
            sent += n;
        }
        connection_->sendJson(MessageKind::fileEnd, FileEnd{id});
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, timeout, [&] { return lastFile_.has_value() || closed_; }) || !lastFile_)
            return std::nullopt;
        auto saved = std::exchange(lastFile_, std::nullopt);
        return saved->savedName;
    }
    // Waits for the answer to requestClipboard, which comes after everything sent before it.
    bool waitClipboard(std::chrono::seconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return clipboards_ > 0 || closed_; }) &&
               clipboards_ > 0;
    }
    std::size_t frames() {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    std::size_t audio() {
        std::lock_guard lock(mutex_);
        return audio_;
    }

private:
    void handle(MessageChannel::Event event) {
        std::lock_guard lock(mutex_);
        if (std::holds_alternative<MessageChannel::Ready>(event)) ready_ = true;
        if (std::holds_alternative<MessageChannel::Closed>(event)) closed_ = true;
        if (auto* m = std::get_if<MessageChannel::Message>(&event)) {
            const auto kind = messageKindFromRaw(m->kind);
            if (kind == MessageKind::videoFrame) ++frames_;
            if (kind == MessageKind::audioPacket) ++audio_;
            if (kind == MessageKind::clipboard) ++clipboards_;
            if (kind == MessageKind::fileResult) {
                try {
                    lastFile_ = WireCodec::decode<FileResult>(m->data);
                } catch (const CodecError&) {
                }
            }
        }
        changed_.notify_all();
    }

    std::shared_ptr<QuorvelConnection> connection_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ready_ = false, closed_ = false;
    std::size_t frames_ = 0, audio_ = 0, clipboards_ = 0;
    std::optional<FileResult> lastFile_;
};

// 32 connections that never say hello, each announcing a 32 MiB frame.
void preHelloProbe(pid_t pid, const asio::ip::tcp::endpoint& endpoint, const Data& secret) {
    const double before = residentMB(pid);
    std::vector<std::shared_ptr<QuorvelConnection>> peers;
    for (int i = 0; i < 32; ++i) {
        auto peer = QuorvelConnection::connect(endpoint, secret);
        peer->start([](MessageChannel::Event) {});
        peers.push_back(peer);
    }
    std::this_thread::sleep_for(1s);  // the handshakes
    for (auto& peer : peers) peer->send(MessageKind::fileChunk, Data(FrameHeader::maxPayloadLength, 0x33));
    const auto sendEnd = Clock::now() + 10s;
    bool pending = true;
    while (pending && Clock::now() < sendEnd) {
        pending = false;
        for (auto& peer : peers) pending = pending || peer->queuedSends() > 0;
        std::this_thread::sleep_for(100ms);
    }
    const double open = residentMB(pid);
    for (auto& peer : peers) {
        peer->cancel();
        peer->queue().sync([] {});
    }
    peers.clear();
    std::this_thread::sleep_for(15s);
    const double after = residentMB(pid);
    std::printf(
        "pre-hello probe: VmRSS %.1f MB before, %.1f MB with 32 connections sending 32 MiB frames, "
        "%.1f MB 15 s after they closed\n",
        before, open, after);
    std::fflush(stdout);
}

int run(int argc, char** argv) {
    if (!std::getenv("QUORVEL_TEST_ROOT")) {
        const auto source = sourceDir();
        if (!source) {
            std::fprintf(stderr,
                         "memory_soak_bench: no CMakeCache.txt next to bench/; run it in scripts/test-env\n");
            return 1;
        }
        std::string testEnv = (*source / "scripts/test-env").string();
        std::string self = selfPath().string();
        std::vector<char*> args{testEnv.data(), self.data()};
        for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        ::execv(testEnv.c_str(), args.data());
        std::perror("memory_soak_bench: cannot run scripts/test-env");
        return 1;
    }
    auto duration = std::chrono::seconds(25 * 60);
    bool probe = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--minutes" && i + 1 < argc) duration = std::chrono::seconds(60 * std::atoi(argv[++i]));
        if (arg == "--seconds" && i + 1 < argc) duration = std::chrono::seconds(std::atoi(argv[++i]));
        if (arg == "--no-probe") probe = false;
    }
    if (!enterTestNamespace()) {
        std::fprintf(stderr, "memory_soak_bench: cannot enter the test environment's network namespace\n");
        return 1;
    }

    const std::string program = (buildDir() / "Quorvel_Companion/quorvel-companion").string();
    const std::filesystem::path base =
        std::filesystem::path(std::getenv("QUORVEL_TEST_ROOT")) / "memory-soak";
    // Settings, keyring entry and downloads of its own; the environment's runtime folder
    // (where the sound server's socket lies) as it is.
    std::filesystem::create_directories(base);
    const std::vector<std::string> env = {"HOME=" + (base / "home").string(),
                                          "XDG_CONFIG_HOME=" + (base / "config").string(),
                                          "XDG_CACHE_HOME=" + (base / "cache").string()};
    Data secret;
    {
        Companion print(program, {"--print-invite"}, env);
        print.wait(20s, 10ms);
        const std::string out = print.output();
        const auto at = out.find("quorvel://");
        auto invite = at == std::string::npos
                          ? std::nullopt
                          : PairingInvite::fromUrl(out.substr(at, out.find('\n', at) - at));
        if (!invite) {
            std::fprintf(stderr, "memory_soak_bench: no pairing link from --print-invite:\n%s\n",
                         out.c_str());
            return 1;
        }
        secret = invite->secret;
    }

    ChangingWindow window;
    if (!window.start()) {
        std::fprintf(stderr, "memory_soak_bench: no X display\n");
        return 1;
    }
    // Something to hear: noise played into the environment's sound server for the
    // whole run, so the audio path carries real packets.
    Companion sound(
        "/bin/sh",
        {"-c", "exec pacat --raw --format=s16le --rate=48000 --channels=2 --volume=2000 < /dev/urandom"}, {});
    sound.startReading();
    Companion companion(program, {"--headless"}, env);
    companion.startReading();
    if (!companion.waitFor("Listener state: ready", 20s)) {
        std::fprintf(stderr, "memory_soak_bench: the companion did not listen:\n%s\n",
                     companion.output().c_str());
        return 1;
    }
    const pid_t pid = companion.pid();
    const asio::ip::tcp::endpoint endpoint{asio::ip::make_address("127.0.0.1"), QuorvelProtocol::defaultPort};
    if (probe) preHelloProbe(pid, endpoint, secret);

    std::printf("soak for %lld s; VmRSS at start %.1f MB\n", static_cast<long long>(duration.count()),
                residentMB(pid));
    std::printf("| second | VmRSS (MB) | video frames | audio packets | files saved | takeovers |\n");
    std::printf("|---|---|---|---|---|---|\n");
    std::fflush(stdout);

    auto phone = std::make_unique<Phone>(endpoint, secret);
    if (!phone->waitReady(10s)) {
        std::fprintf(stderr, "memory_soak_bench: the phone could not connect\n");
        return 1;
    }
    phone->hello("Soak 0");
    const auto start = Clock::now();
    auto nextSample = start + sampleEvery, nextChat = start + chatEvery, nextFile = start + fileEvery,
         nextTakeover = start + takeoverEvery;
    std::size_t frames = 0, audio = 0;
    int files = 0, failedFiles = 0, takeovers = 0, chats = 0, failedChats = 0;
    // A sample can fall between two sessions, when a stopped stream has just given its
    // memory back: each figure is the highest of a minute's samples.
    std::vector<std::pair<long long, double>> samples;  // second, VmRSS
    while (Clock::now() < start + duration) {
        const auto now = Clock::now();
        if (now >= nextChat) {
            // As `quorvel clipboard` and `quorvel type` do: a session of its own, which
            // takes over and ends; then the viewer connects again (a new stream).
            frames += phone->frames();
            audio += phone->audio();
            phone.reset();
            {
                Phone command(endpoint, secret);
                if (command.waitReady(10s)) {
                    command.hello("Soak command");
                    command.chat(++chats);
                    if (!command.waitClipboard(10s)) ++failedChats;
                }
            }
            phone = std::make_unique<Phone>(endpoint, secret);
            if (phone->waitReady(10s)) phone->hello("Soak viewer");
            nextChat += chatEvery;
        }
        if (now >= nextFile) {
            if (auto saved = phone->sendFile(fileBytes, 60s)) {
                ++files;
                std::filesystem::remove(base / "home/Downloads" / *saved);
            } else {
                ++failedFiles;
            }
            nextFile += fileEvery;
        }
        if (now >= nextTakeover) {
            frames += phone->frames();
            audio += phone->audio();
            auto next = std::make_unique<Phone>(endpoint, secret);
            if (next->waitReady(10s)) next->hello("Soak " + std::to_string(++takeovers));
            phone = std::move(next);  // the old one goes once the companion dropped it
            nextTakeover += takeoverEvery;
        }
        if (now >= nextSample) {
            const double rss = residentMB(pid);
            if (rss < 0) {
                int status = 0;
                ::waitpid(pid, &status, 0);
                std::this_thread::sleep_for(200ms);  // the rest of its output
                const std::string out = companion.output();
                std::printf("the companion ended (%s %d); its last output:\n%s\n",
                            WIFSIGNALED(status) ? "signal" : "exit status",
                            WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status),
                            out.substr(out.size() > 4000 ? out.size() - 4000 : 0).c_str());
                return 1;
            }
            const long long second = std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
            samples.emplace_back(second, rss);
            std::printf("| %lld | %.1f | %zu | %zu | %d | %d |\n", second, rss, frames + phone->frames(),
                        audio + phone->audio(), files, takeovers);
            std::fflush(stdout);
            nextSample += sampleEvery;
        }
        std::this_thread::sleep_for(20ms);
    }
    phone.reset();
    const long long end = samples.empty() ? 0 : samples.back().first;
    double firstMinute = 0, lastMinute = 0;
    for (const auto& [second, rss] : samples) {
        if (second <= 60) firstMinute = std::max(firstMinute, rss);
        if (second > end - 60) lastMinute = std::max(lastMinute, rss);
    }
    const double ratio = firstMinute > 0 ? lastMinute / firstMinute : 0;
    std::printf(
        "VmRSS, highest of the last minute %.1f MB, of the first minute %.1f MB: %.3f (goal <= %.1f); %d "
        "files "
        "saved, %d failed\n",
        lastMinute, firstMinute, ratio, goalRatio, files, failedFiles);
    companion.signal(SIGTERM);
    companion.stopReading();
    companion.wait(15s, 10ms);
    if (failedChats > 0) std::printf("%d of %d clipboard sessions got no answer\n", failedChats, chats);
    return ratio <= goalRatio && failedFiles == 0 && failedChats == 0 ? 0 : 1;
}

}  // namespace
}  // namespace quorvel

int main(int argc, char** argv) {
    return quorvel::run(argc, argv);
}
