// connection_bench: 1 GiB in 256 KiB messages over QuorvelConnection on loopback,
// against a plain blocking OpenSSL loop that moves the same framed bytes (an 8-byte
// header record and the payload per message) with the same context, cipher and
// TCP options, in the same run. Both ends run in this process, so the CPU figure
// (process CPU time) covers sender and receiver alike. The reference is also run
// with several TCP_NOTSENT_LOWAT values to show what the watermark costs.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/support/loopback_transfer.h"
#include "bench/support/process_usage.h"
#include "bench/support/statistics.h"
#include "kit/connection/quorvel_connection.h"
#include "kit/connection/quorvel_listener.h"
#include "kit/wire/frame_header.h"

namespace quorvel {
namespace {

// Moves the same 1 GiB through the connection under test and through a blocking OpenSSL loop, and
// collects the timings in two maps that the benchmark functions and main share. registerAll sets
// the running order, each run passes its Figures to record, and main reads both maps once the runs
// are over. The paired report matches entries by position, so it relies on each round appending
// one run under "quorvel" and one under "reference".
constexpr std::size_t messageSize = 256 * 1024;
constexpr std::size_t totalBytes = std::size_t{1} << 30;
// 2^30 / 2^18 = 4096 with no remainder, so messageCount messages carry exactly totalBytes; the
// receiver's byte count below depends on that.
constexpr std::size_t messageCount = totalBytes / messageSize;
// Rates are in decimal gigabytes while the transfer is a binary GiB, so a run counts as 1.074 GB:
// at 0.5 s it shows 2.15 GB/s.
constexpr double gigabyte = 1e9;

const Data secret(16, 0x42);

double processCpuSeconds() {
    return bench::cpuSeconds();
}

struct Figures {
    double seconds = 0;
    double cpuSeconds = 0;
    double throughput() const { return static_cast<double>(totalBytes) / seconds / gigabyte; }  // GB/s
    double cpuPerGigabyte() const { return cpuSeconds / (static_cast<double>(totalBytes) / gigabyte); }
};

// Fastest run by wall time under each name. Its CPU figure belongs to that same run and need not
// be the lowest one seen. The map's order also makes main print the names sorted.
std::map<std::string, Figures> best;
// Every run of each, in the order they ran.
std::map<std::string, std::vector<Figures>> runs;

void record(benchmark::State& state, const std::string& name, const Figures& f) {
    // The benchmarks are registered with UseManualTime, so this value is the time the library
    // reports; set-up and teardown around the transfer stay out of it.
    state.SetIterationTime(f.seconds);
    auto& b = best[name];
    // best[name] creates a zeroed entry on first use, and zero seconds marks it as not yet filled;
    // without that test no real run could beat it.
    if (b.seconds == 0 || f.seconds < b.seconds) b = f;
    runs[name].push_back(f);
    state.counters["GB/s"] = f.throughput();
    state.counters["cpu_s/GB"] = f.cpuPerGigabyte();
}

// --- our connection ---------------------------------------------------------------

Figures runQuorvelConnection() {
    // Built before either clock is read and destroyed after both are read again, so neither its
    // construction nor its destruction enters the figures.
    bench::LoopbackTransfer transfer(secret, totalBytes);
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = processCpuSeconds();
    transfer.send(MessageKind::videoFrame, messageSize, messageCount);
    Figures f;
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    f.cpuSeconds = processCpuSeconds() - cpuStart;
    return f;
}

void BM_QuorvelConnection(benchmark::State& state) {
    for (auto _ : state) record(state, "quorvel", runQuorvelConnection());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * totalBytes));
}

// --- the reference: blocking OpenSSL on plain sockets -------------------------------

void setCommonOptions(int fd, int lowWatermark) {
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // The watermark limits how many unsent bytes may sit in the socket before it stops being
    // writable. Zero sets nothing and leaves the system's default in force.
    if (lowWatermark > 0) setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowWatermark, sizeof lowWatermark);
}

// The calling thread sends and a second thread receives, each with its own SSL object made from
// one shared context. The clocks start after the sender's handshake and stop once the receiver has
// ended.
Figures runOpenSslLoop(int lowWatermark) {
    auto parameters = TransportParameters::quorvel(secret);
    // Borrowed from parameters, which stays in scope until both SSL objects have been freed.
    SSL_CTX* ctx = parameters->tlsContext().native_handle();

    const int listenFd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    // The port stays zero, so bind lets the kernel pick a free one; getsockname then writes it
    // back into address, which the connect below uses.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // Listening before the thread starts lets the connect succeed from the backlog even if accept
    // has not been called yet.
    listen(listenFd, 1);
    socklen_t length = sizeof address;
    getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length);

    // The lambda captures locals by reference; that holds because both branches below join the
    // thread before this function returns.
    std::thread receiver([&] {
        const int fd = accept(listenFd, nullptr, nullptr);
        setCommonOptions(fd, lowWatermark);
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            Data buffer(messageSize);
            std::size_t got = 0;
            // Counts headers as well as payloads: with 8-byte headers, 1073741824 + 4096 * 8 =
            // 1073774592 bytes.
            const std::size_t expected = totalBytes + messageCount * FrameHeader::size;
            while (got < expected) {
                // One read returns at most one TLS record's data, so the loop adds up bytes and
                // ignores message boundaries; each read overwrites the last.
                const int n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
        }
        SSL_free(ssl);
        close(fd);
    });

    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    setCommonOptions(fd, lowWatermark);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    Figures f;
    if (SSL_connect(ssl) == 1) {
        const Data payload(messageSize, 0x5A);
        // Kind and length are the same for every message, so one header is encoded before the
        // clocks start and reused.
        const auto header =
            FrameHeader::forPayload(rawValue(MessageKind::videoFrame), messageSize)->encoded();
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = processCpuSeconds();
        for (std::size_t i = 0; i < messageCount; ++i) {
            // Written apart from the payload, the header gets a TLS record of its own. A record
            // holds at most 16 KiB, so the 256 KiB payload needs at least 16 more.
            SSL_write(ssl, header.data(), static_cast<int>(header.size()));
            SSL_write(ssl, payload.data(), static_cast<int>(payload.size()));
        }
        // SSL_write returns once the data is in the socket buffer, not when it has arrived.
        // Joining before the clocks are read counts the bytes still in flight and the receiver's
        // remaining CPU time.
        receiver.join();
        f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        f.cpuSeconds = processCpuSeconds() - cpuStart;
    } else {
        receiver.join();
    }
    SSL_free(ssl);
    close(fd);
    close(listenFd);
    return f;
}

void BM_OpenSslLoop(benchmark::State& state) {
    const int lowWatermark = static_cast<int>(state.range(0));
    // Only the connection's own watermark yields the plain name "reference", which main pairs with
    // "quorvel". Others get a name of their own: 0 becomes "reference lowat off", 16384 "reference
    // lowat 16384".
    const std::string name =
        lowWatermark == TransportParameters::notSentLowWatermark
            ? "reference"
            : "reference lowat " + (lowWatermark == 0 ? std::string("off") : std::to_string(lowWatermark));
    for (auto _ : state) record(state, name, runOpenSslLoop(lowWatermark));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * totalBytes));
}
constexpr int pairedRounds = 5;

// Ours and the reference take turns, so a change in the machine's load hits both runs
// of a round alike; each round gives one ratio, and the median of those is reported.
void registerAll() {
    for (int round = 0; round < pairedRounds; ++round) {
        // Iterations(1) makes each registration a single transfer; left to choose, the library
        // could repeat one side several times before the other had its turn.
        benchmark::RegisterBenchmark("QuorvelConnection", BM_QuorvelConnection)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(1);
        benchmark::RegisterBenchmark("OpenSslLoop", BM_OpenSslLoop)
            ->ArgName("notsent_lowat")
            ->Arg(TransportParameters::notSentLowWatermark)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(1);
    }
    // The watermark sweep comes after the paired rounds, so it does not separate a run from its
    // partner. It makes 2 * 4 = 8 runs, of which main prints the best per value.
    for (int round = 0; round < 2; ++round) {
        benchmark::RegisterBenchmark("OpenSslLoop", BM_OpenSslLoop)
            ->ArgName("notsent_lowat")
            ->Arg(0)
            ->Arg(16 * 1024)
            ->Arg(64 * 1024)
            ->Arg(1024 * 1024)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(1);
    }
}

}  // namespace
}  // namespace quorvel

int main(int argc, char** argv) {
    quorvel::registerAll();
    benchmark::Initialize(&argc, argv);
    // Initialize takes the flags it knows out of argv; whatever is left counts as unrecognized and
    // ends the program before a benchmark runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    using quorvel::best;
    std::printf(
        "\nBest of each, for reference (1 GiB in 256 KiB messages, loopback, PSK-AES128-GCM-SHA256):\n");
    for (const auto& [name, f] : best) {
        std::printf("  %-26s %6.3f GB/s  %6.3f CPU s/GB\n", name.c_str(), f.throughput(), f.cpuPerGigabyte());
    }
    using quorvel::runs;
    // Indexing a name that never ran, for instance because a benchmark filter left it out, gives
    // an empty list; n is then 0 and the paired report is skipped.
    const auto& ours = runs["quorvel"];
    const auto& ref = runs["reference"];
    const std::size_t n = std::min(ours.size(), ref.size());
    if (n > 0) {
        std::vector<double> throughput, cpu;
        std::printf("\nPaired rounds (ours, then the reference right after it):\n");
        for (std::size_t i = 0; i < n; ++i) {
            // Above 1 is better for throughput, below 1 for CPU: 2.0 GB/s against 2.5 GB/s gives
            // 0.80.
            throughput.push_back(ours[i].throughput() / ref[i].throughput());
            cpu.push_back(ours[i].cpuPerGigabyte() / ref[i].cpuPerGigabyte());
            std::printf("  round %zu: throughput %.2f, CPU per GB %.2f\n", i + 1, throughput.back(),
                        cpu.back());
        }
        using quorvel::bench::median;
        std::printf(
            "QuorvelConnection / OpenSSL loop, median of %zu paired ratios: throughput %.2f, CPU per GB %.2f "
            "(goal: throughput >= 0.90)\n",
            n, median(throughput), median(cpu));
    }
    // The goal is only printed; missing it does not change the exit status.
    return 0;
}
