// WireCodec round trips: a small, frequent InputEvent and a ClipboardItem holding a
// 16 MiB image (the largest the companion sends), with memcpy of the image as reference.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "kit/wire/wire_codec.h"

namespace {

using namespace quorvel;

void BM_InputEventRoundTrip(benchmark::State& state) {
    const InputEvent event = InputEvents::Move{12.5, -3};
    std::size_t bytes = 0;
    for (auto _ : state) {
        const Data payload = WireCodec::encode(event);
        // Summed from the payloads themselves, so the byte rate follows the encoded size and not
        // the size of the struct.
        bytes += payload.size();
        benchmark::DoNotOptimize(WireCodec::decode<InputEvent>(payload));
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()));
    state.SetBytesProcessed(std::int64_t(bytes));
}

void BM_KeyEventRoundTrip(benchmark::State& state) {
    const InputEvent event =
        InputEvents::Key{36, true, KeyModifiers{KeyModifiers::command, KeyModifiers::shift}};
    for (auto _ : state) {
        const Data payload = WireCodec::encode(event);
        benchmark::DoNotOptimize(WireCodec::decode<InputEvent>(payload));
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()));
}

// The fixed seed gives the same bytes in every run, which keeps results comparable, and random
// content has no pattern to favour a copy.
Data randomImage() {
    Data png(std::size_t(ClipboardItem::maxImageBytes));
    std::mt19937_64 random(42);
    // Fills whole 8-byte words only; if the size were not a multiple of 8, up to 7 bytes at the
    // end would keep their initial value.
    for (std::size_t i = 0; i + 8 <= png.size(); i += 8) {
        const std::uint64_t v = random();
        std::memcpy(png.data() + i, &v, 8);
    }
    return png;
}

// Built on the first call and then shared, so the random fill happens once per process. Its png is
// always set, which is why callers dereference it unchecked.
const ClipboardItem& bigItem() {
    static const ClipboardItem item{"caption", randomImage()};
    return item;
}

void BM_ClipboardImageMemcpy(benchmark::State& state) {
    const Data& png = *bigItem().png;
    // Allocated before the loop, so only the copy is timed.
    Data target(png.size());
    for (auto _ : state) {
        std::memcpy(target.data(), png.data(), png.size());
        benchmark::DoNotOptimize(target.data());
        // Makes the compiler treat the written bytes as observed, so it cannot drop the repeated
        // memcpy.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(png.size()));
}

void BM_ClipboardImageEncode(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(WireCodec::encode(bigItem()));
    // Counts image bytes and not payload bytes, so the rate compares directly with the memcpy
    // reference.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bigItem().png->size()));
}

void BM_ClipboardImageDecode(benchmark::State& state) {
    // Encoded once outside the loop, so the timing covers decoding alone.
    const Data payload = WireCodec::encode(bigItem());
    for (auto _ : state) benchmark::DoNotOptimize(WireCodec::decode<ClipboardItem>(payload));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bigItem().png->size()));
}

void BM_ClipboardImageRoundTrip(benchmark::State& state) {
    for (auto _ : state) {
        const Data payload = WireCodec::encode(bigItem());
        const ClipboardItem back = WireCodec::decode<ClipboardItem>(payload);
        // Compares sizes only; a mismatch marks the benchmark as failed, but altered bytes of
        // equal length would pass.
        if (back.png->size() != bigItem().png->size()) state.SkipWithError("size changed");
        benchmark::DoNotOptimize(back);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bigItem().png->size()));
}

BENCHMARK(BM_InputEventRoundTrip);
BENCHMARK(BM_KeyEventRoundTrip);
BENCHMARK(BM_ClipboardImageMemcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClipboardImageEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClipboardImageDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClipboardImageRoundTrip)->Unit(benchmark::kMillisecond);

}  // namespace
