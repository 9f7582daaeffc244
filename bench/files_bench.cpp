// Receiving a large file into Downloads, against copying the same amount on the same
// disk with `dd conv=fsync` (cp followed by an fsync of the copy), in the same run.
// Both end with the data on disk. The two take turns, one of each per round, so a change
// in the machine's load hits both runs of a round; the first round, right after the
// source file was written, is reported apart (its caches are not those of the others)
// and the median of the later rounds' paired ratios is the figure (goal: >= 0.8).
//
// QUORVEL_BENCH_DIR picks the folder (default /var/tmp; it must be on a disk, not a
// RAM disk); QUORVEL_FILES_BENCH_MIB the file size (default 1024).
#include <benchmark/benchmark.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Quorvel_Companion/files/file_receiver.h"
#include "bench/support/statistics.h"
#include "kit/wire/file_transfer.h"
#include "platform/linux/freedesktop/linux_file_system.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvel;

// Times two ways of putting fileBytes bytes on one disk: feeding a FileReceiver chunk by chunk
// from memory, and copying a prepared source file with dd. main sets the folder, the size and the
// environment first, because the benchmark functions take them from shared variables and HOME.
// Each successful run appends its seconds to its own list, and main then pairs the two lists by
// position. The work folder is removed at the end, whether or not the source could be written.
fs::path benchRoot;
std::int64_t fileBytes = 0;
// In running order, so index 0 is the cold round that main reports apart.
std::vector<double> receiveSeconds;
std::vector<double> copySeconds;

std::string quoted(const fs::path& p) {
    return "'" + p.string() + "'";
}

// Seconds on the steady clock, whose starting point is arbitrary: only the difference of two calls
// means anything.
double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A fixed seed gives the same chunk on each call, so the source file and the received file hold
// the same bytes. The whole file repeats this one chunk.
Data chunkPattern() {
    Data chunk(std::size_t(FileTransfer::chunkSize));
    std::uint32_t x = 12345;
    for (auto& b : chunk) {
        // Unsigned arithmetic wraps modulo 2^32. The top byte is taken because the low bits of
        // such a generator repeat after short periods; the first x is 3554416254, which gives the
        // byte 211.
        x = x * 1103515245u + 12345u;
        b = std::uint8_t(x >> 24);
    }
    return chunk;
}

void BM_ReceiveIntoDownloads(benchmark::State& state) {
    auto files = std::make_shared<LinuxFileSystem>();
    FileReceiver receiver(files);
    // Filled before timing starts, so generating the data costs the receive run nothing.
    const Data chunk = chunkPattern();
    std::error_code error;
    const fs::path downloads = files->downloadsDirectory(error);
    for (auto _ : state) {
        const Uuid id = Uuid::random();
        const double start = now();
        // beginTransfer and appendChunk return something that tests true on refusal, hence the
        // negations; the first refusal stops the loop below.
        bool ok = !receiver.beginTransfer({id, "big file.bin", fileBytes});
        // The last chunk may be short: 2.5 chunks go out as 1, 1 and 0.5, after which left is
        // minus half a chunk and ends the loop. That is why left must be signed.
        for (std::int64_t left = fileBytes; ok && left > 0; left -= FileTransfer::chunkSize) {
            const auto n = std::size_t(std::min(left, FileTransfer::chunkSize));
            ok = !receiver.appendChunk(ByteView(chunk).subspan(0, n));
        }
        // Also called after a refusal, so that its result can supply the error text. It lies
        // inside the timed span, so the cost of finishing counts, as the fsync does for dd.
        const FileResult result = receiver.finishTransfer(id);
        const double seconds = now() - start;
        if (!ok || !result.savedName) {
            state.SkipWithError(result.error.value_or("transfer refused").c_str());
            break;
        }
        state.SetIterationTime(seconds);
        receiveSeconds.push_back(seconds);
        // Runs after the time was taken, so deleting is not measured, and the next round does not
        // find this round's file in Downloads.
        fs::remove(downloads / *result.savedName);
    }
    // kIsRate divides by the measured time: 1024 MiB is 1073.7 MB, so a run of 2 s shows about 537
    // MB/s.
    state.counters["MB_per_s"] = benchmark::Counter(double(fileBytes) / 1e6, benchmark::Counter::kIsRate);
}

void BM_CopyWithDdFsync(benchmark::State& state) {
    const fs::path source = benchRoot / "source.bin";
    const fs::path copy = benchRoot / "copy.bin";
    // conv=fsync makes dd flush the copy before it exits, so the time ends with the data written
    // out. It also includes starting the shell and dd.
    const std::string command =
        "dd if=" + quoted(source) + " of=" + quoted(copy) + " bs=256K conv=fsync status=none";
    for (auto _ : state) {
        const double start = now();
        const int status = std::system(command.c_str());
        const double seconds = now() - start;
        if (status != 0) {
            state.SkipWithError("dd failed");
            break;
        }
        state.SetIterationTime(seconds);
        copySeconds.push_back(seconds);
        fs::remove(copy);
    }
    state.counters["MB_per_s"] = benchmark::Counter(double(fileBytes) / 1e6, benchmark::Counter::kIsRate);
}

double median(std::vector<double> v) {
    return bench::median(std::move(v), 0);
}

// Writes fileBytes bytes from the repeated chunk and returns true only if each write, the flush,
// the fsync and the close succeeded.
bool writeSource(const fs::path& path) {
    const Data chunk = chunkPattern();
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) return false;
    bool ok = true;
    for (std::int64_t left = fileBytes; ok && left > 0; left -= FileTransfer::chunkSize) {
        const auto n = std::size_t(std::min(left, FileTransfer::chunkSize));
        ok = std::fwrite(chunk.data(), 1, n, out) == n;
    }
    // The flush comes first because fsync sees only what has left the stdio buffer. Syncing here
    // keeps the source's own write-back from running into the first round.
    ok = std::fflush(out) == 0 && ::fsync(fileno(out)) == 0 && ok;
    // fclose stands on the left of the && so that the file is closed even when an earlier step
    // failed.
    return std::fclose(out) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    const char* dirVar = std::getenv("QUORVEL_BENCH_DIR");
    // An empty variable counts as unset and gives the default folder.
    const fs::path base = dirVar && *dirVar ? dirVar : "/var/tmp";
    const char* mibVar = std::getenv("QUORVEL_FILES_BENCH_MIB");
    // Shifting by 20 turns MiB into bytes: 1024 becomes 1073741824.
    fileBytes = std::int64_t(mibVar ? std::atoll(mibVar) : 1024) << 20;

    struct statfs info {};
    // On a RAM disk an fsync has no disk to wait for, so the comparison would say nothing. The
    // failure test comes first because info is filled only when statfs succeeds.
    if (::statfs(base.c_str(), &info) != 0 || info.f_type == TMPFS_MAGIC || info.f_type == RAMFS_MAGIC) {
        std::fprintf(stderr,
                     "files_bench: %s is missing or a RAM disk; set QUORVEL_BENCH_DIR to a disk folder\n",
                     base.c_str());
        return 1;
    }
    std::string pattern = (base / "quorvel-files-bench-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern holds the real folder name afterwards.
    if (!::mkdtemp(pattern.data())) {
        std::perror("files_bench: mkdtemp");
        return 1;
    }
    benchRoot = pattern;
    // Downloads and the partial files both live in a private home on this disk.
    fs::create_directories(benchRoot / "home");
    // Must happen before the benchmarks run, since they create the file system object that looks
    // up Downloads. The XDG variables are removed because they take precedence over folders under
    // HOME.
    setenv("HOME", (benchRoot / "home").c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_CACHE_HOME");

    int status = 0;
    if (!writeSource(benchRoot / "source.bin")) {
        std::fprintf(stderr, "files_bench: cannot write the source file\n");
        // Sets the status instead of returning, so that the folder is still removed below.
        status = 1;
    } else {
        benchmark::Initialize(&argc, argv);
        constexpr int rounds = 4;  // the first is the cold one
        for (int round = 0; round < rounds; ++round) {
            const std::string suffix = "/round:" + std::to_string(round);
            // The suffix gives each round its own name in the output; registering the two in turn
            // is what makes them alternate.
            benchmark::RegisterBenchmark(("FileReceiver/receive_into_downloads" + suffix).c_str(),
                                         BM_ReceiveIntoDownloads)
                ->UseManualTime()
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("reference/dd_conv_fsync" + suffix).c_str(), BM_CopyWithDdFsync)
                ->UseManualTime()
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
        }
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        const std::size_t n = std::min(receiveSeconds.size(), copySeconds.size());
        // The first round is not counted, so at least two are needed for one ratio; a complete run
        // of four gives three.
        if (n >= 2) {
            const double mb = double(fileBytes) / 1e6;
            std::printf("files_bench: %lld MiB in %lld-byte chunks on %s\n", (long long)(fileBytes >> 20),
                        (long long)FileTransfer::chunkSize, base.c_str());
            std::printf(
                "  first round (after writing the source, not counted): receive %.0f MB/s, dd %.0f MB/s\n",
                mb / receiveSeconds[0], mb / copySeconds[0]);
            std::vector<double> ratios, receiveRates, copyRates;
            for (std::size_t i = 1; i < n; ++i) {
                receiveRates.push_back(mb / receiveSeconds[i]);
                copyRates.push_back(mb / copySeconds[i]);
                // The size cancels out, leaving copy time over receive time: 4 s for dd against 5
                // s for receiving gives 0.80.
                ratios.push_back(receiveRates.back() / copyRates.back());
                std::printf("  round %zu: receive %.0f MB/s, dd %.0f MB/s, ratio %.2f\n", i,
                            receiveRates.back(), copyRates.back(), ratios.back());
            }
            std::printf("  receive into Downloads: %.0f MB/s (median of %zu)\n", median(receiveRates),
                        receiveRates.size());
            std::printf("  dd conv=fsync copy:     %.0f MB/s (median of %zu)\n", median(copyRates),
                        copyRates.size());
            std::printf("  ratio receive / copy:   %.2f (median of %zu paired ratios; goal >= 0.80)\n",
                        median(ratios), ratios.size());
        }
    }
    std::error_code ignored;
    // The error_code overload does not throw on a file system error, so a failed clean-up leaves
    // the exit status as it was.
    fs::remove_all(benchRoot, ignored);
    return status;
}
