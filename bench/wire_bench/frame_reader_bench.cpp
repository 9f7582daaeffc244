// FrameReader throughput against memcpy of the same bytes. The reader reads each payload
// straight into the buffer it hands up, so a frame should cost little more than one copy
// of its bytes (the goal is at least half of memcpy's throughput).
//
// Copy speed depends on where source and destination sit relative to each other: on some
// x86 processors a `rep movsb` copy between addresses a few bytes apart modulo 4096 runs
// many times slower. So that the comparison measures the reader and not the heap layout,
// every benchmark here places the source bytes at the same page offset as the destination
// they are copied to.
#include <benchmark/benchmark.h>

#include <cstring>

#include "kit/wire/frame_header.h"
#include "kit/wire/frame_reader.h"

namespace {

using namespace quorvel;

constexpr std::size_t kPage = 4096;
constexpr std::size_t kRecord = 16 * 1024;  // the largest TLS record

std::size_t pageOffset(const void* p) {
    return reinterpret_cast<std::uintptr_t>(p) % kPage;
}

// A frame (header and payload) whose payload starts at `payloadPageOffset` within a page.
class PlacedFrame {
public:
    PlacedFrame(std::size_t payloadSize, std::size_t payloadPageOffset)
        : storage_(FrameHeader::size + payloadSize + 2 * kPage) {
        const std::size_t base = pageOffset(storage_.data());
        // The first index at or after one page in whose payload lands on the wanted offset.
        const std::size_t payloadStart = kPage + (kPage + payloadPageOffset - base) % kPage;
        frame_ = std::span<std::uint8_t>(storage_.data() + payloadStart - FrameHeader::size,
                                         FrameHeader::size + payloadSize);
        const auto header = FrameHeader{3, std::uint32_t(payloadSize)}.encoded();
        std::memcpy(frame_.data(), header.data(), header.size());
        for (std::size_t i = FrameHeader::size; i < frame_.size(); ++i) frame_[i] = std::uint8_t(i * 131);
    }
    ByteView frame() const { return frame_; }
    ByteView payload() const { return ByteView(frame_).subspan(FrameHeader::size); }

private:
    Data storage_;
    std::span<std::uint8_t> frame_;
};

// The page offset at which the reader's payload buffers for this size land: the heap
// hands the same block back once the previous payload is released.
std::size_t readerPayloadOffset(std::size_t payloadSize) {
    const PlacedFrame probe(payloadSize, 0);
    FrameReader reader;
    std::vector<FrameReader::Message> out;
    reader.feed(probe.frame(), out);
    return pageOffset(out.at(0).payload.data());
}

void reportBytes(benchmark::State& state, std::size_t bytesPerIteration) {
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytesPerIteration));
}

// The reference: copying the payload into a buffer that already exists.
void BM_Memcpy(benchmark::State& state) {
    const std::size_t size = std::size_t(state.range(0));
    Data target(size);
    const PlacedFrame source(size, pageOffset(target.data()));
    for (auto _ : state) {
        std::memcpy(target.data(), source.payload().data(), size);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    reportBytes(state, source.frame().size());
}

// One whole frame per feed() call; the delivered payload is released, as a receiver would.
void BM_FrameReaderFeed(benchmark::State& state) {
    const std::size_t size = std::size_t(state.range(0));
    const PlacedFrame source(size, readerPayloadOffset(size));
    FrameReader reader;
    std::vector<FrameReader::Message> out;
    for (auto _ : state) {
        out.clear();
        reader.feed(source.frame(), out);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["sameOffset"] =
        pageOffset(out.at(0).payload.data()) == pageOffset(source.payload().data());
    reportBytes(state, source.frame().size());
}

// The frame arriving in pieces of one TLS record each.
void BM_FrameReaderFeedRecords(benchmark::State& state) {
    const std::size_t size = std::size_t(state.range(0));
    const PlacedFrame source(size, readerPayloadOffset(size));
    const ByteView frame = source.frame();
    FrameReader reader;
    std::vector<FrameReader::Message> out;
    for (auto _ : state) {
        out.clear();
        for (std::size_t at = 0; at < frame.size(); at += kRecord) {
            reader.feed(frame.subspan(at, std::min(kRecord, frame.size() - at)), out);
        }
        benchmark::DoNotOptimize(out.data());
    }
    reportBytes(state, frame.size());
}

// The socket path: each read goes straight into prepare()'s span, a record at a time.
void BM_FrameReaderPrepareCommit(benchmark::State& state) {
    const std::size_t size = std::size_t(state.range(0));
    const PlacedFrame source(size, readerPayloadOffset(size));
    const ByteView frame = source.frame();
    FrameReader reader;
    std::vector<FrameReader::Message> out;
    for (auto _ : state) {
        out.clear();
        std::size_t at = 0;
        while (at < frame.size()) {
            const auto target = reader.prepare();
            const std::size_t n = std::min({target.size(), kRecord, frame.size() - at});
            std::memcpy(target.data(), frame.data() + at, n);
            reader.commit(n, out);
            at += n;
        }
        benchmark::DoNotOptimize(out.data());
    }
    reportBytes(state, frame.size());
}

BENCHMARK(BM_Memcpy)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_FrameReaderFeed)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_FrameReaderFeedRecords)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_FrameReaderPrepareCommit)->Arg(64 << 10)->Arg(1 << 20);

}  // namespace
