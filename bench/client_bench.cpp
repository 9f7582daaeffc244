// client_bench: the `quorvel` client's two heavy paths, each against a reference in
// the same run.
//
//   send:   `quorvel send` of a 1 GiB file over loopback to a receiver that counts
//           and drops the chunks, against QuorvelConnection moving 1 GiB in 256 KiB
//           messages over loopback (connection_bench's measurement) in the same run.
//           The client runs in a child process (this program with --client-send, the
//           client's own command line over a keyring in memory), so its peak resident
//           memory (VmHWM) is the client's alone.
//   decode: 1920x1080 at 60 frames per second, encoded by the companion's x264 session
//           and decoded by the viewer's H264Decoder (and converted to RGB as the
//           viewer's texture upload needs), both pinned to two cores with taskset: the
//           decode time per frame next to x264's encode time per frame.
//
// QUORVEL_BENCH_DIR names the folder for the 1 GiB file (default /tmp).

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/loopback_transfer.h"
#include "bench/support/statistics.h"
#include "kit/connection/quorvel_connection.h"
#include "kit/connection/quorvel_listener.h"
#include "kit/pairing/pairing_invite.h"
#include "kit/wire/wire_codec.h"
#include "platform/linux/x264/x264_compression_service.h"
#include "tools/quorvel/commands.h"
#include "tools/quorvel/h264_decoder.h"

// Measures sending and decoding by running this same program again as a child, which prints one
// "result" line that the parent parses. For sending, each round times a bare connection in this
// process, then starts a receiver and lets the child pair with it and send the file. For decoding,
// the child encodes all frames first and then decodes the kept packets, so the two timings don't
// overlap. A child that fails yields empty output, which the parent sees as a line that doesn't
// parse. The printf and sscanf formats of each pair must therefore change together.
extern char** environ;

namespace quorvel {
namespace {

using bench::median;

constexpr std::size_t messageSize = 256 * 1024;
constexpr std::size_t totalBytes = std::size_t{1} << 30;
// Listener, connecting client and pairing link all use these same bytes; the two ends must agree
// on them.
const Data secret(16, 0x42);

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// --- the reference: QuorvelConnection, as connection_bench measures it ---------------

double connectionSeconds() {
    bench::LoopbackTransfer transfer(secret, totalBytes);
    const auto start = std::chrono::steady_clock::now();
    transfer.send(MessageKind::fileChunk, messageSize, totalBytes / messageSize);
    return secondsSince(start);
}

// --- the client: a receiver that answers what `send` waits for and drops the bytes ----

class DroppingReceiver {
public:
    DroppingReceiver() : queue_("quorvel.server") {
        listener_ = QuorvelListener::make(TransportParameters::quorvel(secret), 0, queue_,
                                          asio::ip::make_address("127.0.0.1"));
        listener_->start([](QuorvelListener::State) {},
                         [this](std::shared_ptr<MessageChannel> channel) {
                             auto c = std::static_pointer_cast<QuorvelConnection>(channel);
                             // The handler belongs to the connection, so a strong pointer in it
                             // would make the connection keep itself alive. connections_ holds the
                             // owning reference.
                             std::weak_ptr<QuorvelConnection> weak = c;
                             connections_.push_back(c);
                             c->start([this, weak](QuorvelConnection::Event e) {
                                 if (auto c = weak.lock())
                                     if (auto* m = std::get_if<QuorvelConnection::Message>(&e))
                                         handle(*c, *m);
                             });
                         });
    }
    ~DroppingReceiver() {
        // The handlers use this object's offer_ and bytes_; the empty sync lets one that is
        // already running finish before the members are destroyed.
        for (auto& c : connections_) {
            c->cancel();
            c->queue().sync([] {});
        }
        listener_->cancel();
        queue_.sync([] {});
    }
    std::uint16_t port() const { return listener_->port(); }
    std::string link() const { return PairingInvite{"Bench", secret, port(), {"127.0.0.1"}}.url(); }

private:
    void handle(QuorvelConnection& c, const QuorvelConnection::Message& m) {
        const auto kind = messageKindFromRaw(m.kind);
        if (!kind) return;
        try {
            switch (*kind) {
                case MessageKind::hello:
                    // The client's hello is answered with a status and a display description, made
                    // up but complete.
                    c.sendJson(MessageKind::macStatus, MacStatus{true, true, false, {}, {}, {}});
                    c.sendJson(MessageKind::displayInfo, DisplayInfo{"Screen", 1920, 1080});
                    break;
                case MessageKind::fileStart:
                    offer_ = WireCodec::decode<FileOffer>(m.data);
                    bytes_ = 0;
                    break;
                case MessageKind::fileChunk:
                    // Chunks are counted and dropped, so no disk write on the receiving side slows
                    // the transfer.
                    bytes_ += std::int64_t(m.data.size());
                    break;
                case MessageKind::fileEnd: {
                    // The result starts with neither name nor error, and exactly one is then
                    // filled in. For the 1 GiB file the count must be exactly 1073741824; one byte
                    // less or more reports an error, which the client gets as the answer to its
                    // send.
                    FileResult result{offer_.id, std::nullopt, std::nullopt};
                    if (bytes_ == offer_.size)
                        result.savedName = offer_.name;
                    else
                        result.error = "The file arrived incomplete.";
                    c.sendJson(MessageKind::fileResult, result);
                    break;
                }
                default:
                    break;
            }
        } catch (const CodecError&) {
        }
    }

    SerialQueue queue_;
    std::shared_ptr<QuorvelListener> listener_;
    std::vector<std::shared_ptr<QuorvelConnection>> connections_;  // on queue_
    FileOffer offer_;                                              // on the connection's queue
    std::int64_t bytes_ = 0;
};

// Runs argv, its standard output captured; the output, empty when it failed.
std::string runCaptured(std::vector<std::string> args) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    // The child needs only the write end. Its standard error is left alone, so its messages still
    // reach the terminal.
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    // exec wants writable char pointers, which is why args is taken by value. They point into its
    // strings, so args must not change before the spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    // The parent's copy of the write end has to be closed before reading, or the read loop would
    // never see the end of the output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string out;
    char buffer[4096];
    for (ssize_t n; spawned == 0 && (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, std::size_t(n));
    ::close(fds[0]);
    int status = 0;
    // The child is reaped only after its output has been read to the end; waiting first could hang
    // both sides once the pipe is full.
    if (spawned == 0) ::waitpid(pid, &status, 0);
    return (spawned == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) ? out : std::string();
}

// Reads the peak of the calling process, so it has to run in the child. Six characters skip
// "VmHWM:", and atol then passes over the blanks and stops at the unit: "VmHWM:   20480 kB" gives
// 20480. Without such a line the result is -1.
long vmHwmKilobytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// --client-send LINK FILE: pair and send as `quorvel` does; prints seconds and VmHWM.
int clientSend(const std::string& link, const std::string& file) {
    // mkdtemp writes the final name over the X's, so this must be an array and not a pointer to a
    // literal.
    char pattern[] = "/tmp/quorvel-client-bench.XXXXXX";
    const std::string directory = ::mkdtemp(pattern);
    std::ostringstream out, err;
    ClientContext context;
    // Both commands below share this context, so what pairing stores in memory is there for the
    // send, and the user's own keyring is not touched.
    context.keyring = std::make_shared<MemoryKeyring>();
    context.book = ComputerBook(directory + "/computers.json");
    context.discover = nullptr;
    context.out = &out;
    context.err = &err;
    context.deviceName = "bench";
    int code = runCommandLine({"pair", link}, context);
    // Pairing is over by now and stays out of the time. If it failed, the send is skipped and its
    // code is reported below.
    const auto start = std::chrono::steady_clock::now();
    if (code == 0) code = runCommandLine({"send", file}, context);
    const double seconds = secondsSince(start);
    // Comes before the check of the code, so the folder goes away after a failure too.
    std::filesystem::remove_all(directory);
    if (code != 0) {
        std::fprintf(stderr, "client_bench: send failed: %s", err.str().c_str());
        return 1;
    }
    std::printf("result seconds=%.4f vmhwm_kb=%ld\n", seconds, vmHwmKilobytes());
    return 0;
}

void benchSend(const std::string& self) {
    const char* dir = std::getenv("QUORVEL_BENCH_DIR");
    // An unset and an empty variable both fall back to /tmp. The process id keeps two runs at once
    // from sharing a file.
    const std::string file = std::string(dir && *dir ? dir : "/tmp") + "/quorvel-client-bench-" +
                             std::to_string(::getpid()) + ".bin";
    {
        // The block ends the stream's life, so the file is flushed and closed before a child opens
        // it.
        std::ofstream out(file, std::ios::binary);
        std::vector<char> block(1 << 20);
        // The added i / 4096 shifts the pattern by one per 4 KiB: byte 0 is 0, while byte 4096 is
        // 1, as 4096 * 131 is a multiple of 256.
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = char(i * 131 + i / 4096);
        for (std::size_t i = 0; i < totalBytes / block.size(); ++i)
            out.write(block.data(), std::streamsize(block.size()));
    }
    double bestReference = INFINITY, bestClient = INFINITY;
    long hwm = 0;
    // Turns, so a change in the machine's load hits both; the best of each is compared.
    for (int round = 0; round < 3; ++round) {
        const double reference = connectionSeconds();
        bestReference = std::min(bestReference, reference);
        // Made after the reference has finished and destroyed at the end of the round, so the two
        // transfers never share the machine.
        DroppingReceiver receiver;
        const std::string out = runCaptured({self, "--client-send", receiver.link(), file});
        double seconds = NAN;
        long kb = -1;
        if (std::sscanf(out.c_str(), "result seconds=%lf vmhwm_kb=%ld", &seconds, &kb) != 2) {
            std::printf("  round %d: the client failed\n", round + 1);
            continue;
        }
        bestClient = std::min(bestClient, seconds);
        // Speed keeps the best round, memory the worst, because the goal for memory is an upper
        // limit.
        hwm = std::max(hwm, kb);
        std::printf("  round %d: QuorvelConnection %.3f GB/s, quorvel send %.3f GB/s, client VmHWM %.1f MB\n",
                    round + 1, double(totalBytes) / reference / 1e9, double(totalBytes) / seconds / 1e9,
                    double(kb) / 1024);
    }
    std::filesystem::remove(file);
    // The ratio divides times the other way round to compare speeds: 0.8 s for the reference and
    // 1.0 s for the client give 0.80.
    std::printf(
        "send 1 GiB over loopback: quorvel send %.3f GB/s, QuorvelConnection %.3f GB/s: ratio %.2f "
        "(goal >= 0.80); client VmHWM %.1f MB (goal < 64 MB)\n",
        double(totalBytes) / bestClient / 1e9, double(totalBytes) / bestReference / 1e9,
        bestReference / bestClient, double(hwm) / 1024);
}

// --- decoding 1080p60 -----------------------------------------------------------------

// A desktop-like moving picture: a gradient background, a window of text-like
// stripes that scrolls and a box that moves across, in NV12.
void drawFrame(PixelBuffer& b, int n) {
    for (int y = 0; y < b.height; ++y) {
        std::uint8_t* row = b.luma.data() + std::size_t(y) * std::size_t(b.lumaStride);
        for (int x = 0; x < b.width; ++x) {
            std::uint8_t v = std::uint8_t(60 + (x + y) / 40);
            if (x > 300 && x < 1500 && y > 150 && y < 950) {
                // The pattern repeats every 24 rows, 14 with marks and 10 blank, and moves up 4
                // rows per frame. The division by 24 numbers the text line, so each line gets a
                // different arrangement of marks that travels with it.
                const int line = (y + n * 4) % 24;
                v = (line < 14 && ((x * 7 + (y + n * 4) / 24 * 13) % 11) < 6) ? 30 : 235;
            }
            // The box moves 12 pixels per frame and wraps before its 200 pixels would leave the
            // picture: at width 1920, frame 59 puts it at 708.
            const int bx = (n * 12) % (b.width - 200);
            if (x >= bx && x < bx + 200 && y >= 800 && y < 1000) v = 120;
            row[x] = v;
        }
    }
    for (int y = 0; y < b.height / 2; ++y) {
        std::uint8_t* row = b.chroma.data() + std::size_t(y) * std::size_t(b.chromaStride);
        for (int x = 0; x < b.width / 2; ++x) {
            // Chroma has half the rows and columns, with the two components side by side in each
            // pair of bytes. They stay within 128 to 143 and 113 to 128.
            row[2 * x] = std::uint8_t(128 + (x % 64) / 4);
            row[2 * x + 1] = std::uint8_t(128 - (y % 64) / 4);
        }
    }
}

double percentile99(std::vector<double> v) {
    return bench::percentile(std::move(v), 0.99);
}

// --decode: runs pinned by taskset; prints encode and decode times per frame.
int decode() {
    constexpr int width = 1920, height = 1080, frames = 600;
    // CABAC, the harder of the two streams to decode.
    X264CompressionService::Tuning tuning;
    tuning.preset = "superfast";
    tuning.cabac = true;
    tuning.threads = 2;
    X264CompressionService service(tuning);
    auto session = service.makeSession(width, height, true);
    if (!session) return 1;
    session->setRealTime(true);
    session->setProfileLevel(H264ProfileLevel::constrainedHighAutoLevel);
    session->setAllowFrameReordering(false);
    session->setMaxKeyFrameInterval(600);
    session->setExpectedFrameRate(60);
    session->setAverageBitRate(12'000'000);
    if (!session->prepareToEncodeFrames()) return 1;

    std::vector<PixelBufferRef> pictures;
    for (int i = 0; i < 60; ++i) {
        auto b = std::make_shared<PixelBuffer>(width, height);
        drawFrame(*b, i);
        pictures.push_back(b);
    }
    std::vector<VideoPacket> packets;
    std::vector<double> encodeMs;
    for (int i = 0; i < frames; ++i) {
        const auto start = std::chrono::steady_clock::now();
        session->encodeFrame(pictures[std::size_t(i % 60)], MediaTime::micros(std::uint64_t(i) * 16'667),
                             i == 0, [&](int status, std::optional<EncodedSample> s) {
                                 if (status != 0 || !s) return;
                                 VideoPacket p;
                                 p.isKeyframe = s->isKeyframe;
                                 p.timestampMicros = std::uint64_t(i) * 16'667;
                                 p.parameterSets = std::move(s->parameterSets);
                                 p.payload = std::move(s->accessUnit);
                                 packets.push_back(std::move(p));
                             });
        encodeMs.push_back(secondsSince(start) * 1000);
    }
    session->invalidate();

    H264Decoder decoder(2);
    SwsContext* scale = sws_getContext(width, height, AV_PIX_FMT_YUV420P, width, height, AV_PIX_FMT_RGB24,
                                       SWS_POINT, nullptr, nullptr, nullptr);
    std::vector<std::uint8_t> rgb(std::size_t(width) * height * 3);
    std::vector<double> decodeMs, convertMs;
    std::size_t bytes = 0;
    int pictureCount = 0;
    for (const auto& p : packets) {
        bytes += p.payload.size();
        const auto start = std::chrono::steady_clock::now();
        auto picture = decoder.decode(p);
        const double decoded = secondsSince(start) * 1000;
        if (!picture) continue;
        ++pictureCount;
        decodeMs.push_back(decoded);
        const auto convertStart = std::chrono::steady_clock::now();
        std::uint8_t* planes[] = {rgb.data()};
        int strides[] = {width * 3};
        const AVFrame* f = picture->frame();
        sws_scale(scale, f->data, f->linesize, 0, height, planes, strides);
        convertMs.push_back(secondsSince(convertStart) * 1000);
    }
    sws_freeContext(scale);
    std::printf(
        "result frames=%d decoded=%d errors=%d mbps=%.2f encode=%.3f encode99=%.3f decode=%.3f "
        "decode99=%.3f convert=%.3f\n",
        int(packets.size()), pictureCount, decoder.errors(), double(bytes) * 8 / (frames / 60.0) / 1e6,
        median(encodeMs), percentile99(encodeMs), median(decodeMs), percentile99(decodeMs),
        median(convertMs));
    return 0;
}

void benchDecode(const std::string& self) {
    // taskset sets the cores before the program starts, so the encoder's and decoder's threads
    // inherit the limit.
    const std::string out = runCaptured({"taskset", "-c", "0,1", self, "--decode"});
    int frames = 0, decoded = 0, errors = 0;
    double mbps = NAN, encode = NAN, encode99 = NAN, decodeMs = NAN, decode99 = NAN, convert = NAN;
    // All nine values must be read; a child that exits early leaves nothing to parse and ends
    // here.
    if (std::sscanf(out.c_str(),
                    "result frames=%d decoded=%d errors=%d mbps=%lf encode=%lf encode99=%lf decode=%lf "
                    "decode99=%lf convert=%lf",
                    &frames, &decoded, &errors, &mbps, &encode, &encode99, &decodeMs, &decode99,
                    &convert) != 9) {
        std::printf("decode 1080p60: the measurement failed\n");
        return;
    }
    std::printf(
        "decode 1080p60 on 2 cores (%d frames, %.1f Mbit/s, %d errors): x264 encode p50 %.2f ms "
        "(p99 %.2f), H264Decoder decode p50 %.2f ms (p99 %.2f) (goal < 4 ms), YUV->RGB %.2f ms\n",
        decoded, mbps, errors, encode, encode99, decodeMs, decode99, convert);
}

}  // namespace
}  // namespace quorvel

int main(int argc, char** argv) {
    // The resolved path lets the children start this same binary whatever the working directory or
    // the name it was called by.
    const std::string self = std::filesystem::canonical("/proc/self/exe").string();
    // The child modes come first and return, so a child never starts a benchmark of its own.
    if (argc == 4 && std::string(argv[1]) == "--client-send") return quorvel::clientSend(argv[2], argv[3]);
    if (argc == 2 && std::string(argv[1]) == "--decode") return quorvel::decode();
    const bool all = argc == 1;
    // With no argument, all is true and the test stops before it reads argv[1].
    if (all || std::string(argv[1]) == "send") quorvel::benchSend(self);
    if (all || std::string(argv[1]) == "decode") quorvel::benchDecode(self);
    return 0;
}
