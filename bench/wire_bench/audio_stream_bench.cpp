// AudioStream encode of 480 frames (10 ms at 48 kHz), against a memcpy of the float input.
#include "kit/wire/audio_stream.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t kFrames = 480;

void BM_AudioStreamEncode480(benchmark::State& state) {
    std::vector<float> left(kFrames), right(kFrames);
    for (std::size_t i = 0; i < kFrames; ++i) {
        // A 440 Hz tone at 48 kHz: 0.0576 * 48000 / 2 pi. The right channel is its inverse, so the
        // two inputs differ.
        left[i] = std::sin(float(i) * 0.0576f);
        right[i] = -left[i];
    }
    for (auto _ : state) benchmark::DoNotOptimize(quorvel::AudioStream::encode(left, right));
    // Items are frames, so 48,000 items per second would be real time.
    state.SetItemsProcessed(std::int64_t(state.iterations()) * kFrames);
}
BENCHMARK(BM_AudioStreamEncode480);

void BM_AudioStreamMemcpyReference(benchmark::State& state) {
    std::vector<float> left(kFrames, 0.25f), right(kFrames, -0.25f);
    for (auto _ : state) {
        // Allocated in each iteration, so the reference pays for a fresh 3840-byte output (480
        // frames, two 4-byte floats) as well as the copy.
        std::vector<std::uint8_t> out(kFrames * 8);
        std::memcpy(out.data(), left.data(), kFrames * 4);
        std::memcpy(out.data() + kFrames * 4, right.data(), kFrames * 4);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * kFrames);
}
BENCHMARK(BM_AudioStreamMemcpyReference);

}  // namespace
