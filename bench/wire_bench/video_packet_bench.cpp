// VideoPacket encode and decode of a 30 KB frame (a typical 1080p delta frame with a
// keyframe's two parameter sets), against a memcpy of the same bytes.
#include "kit/wire/video_packet.h"

#include <benchmark/benchmark.h>

#include <cstring>

namespace {

quorvel::VideoPacket samplePacket() {
    quorvel::VideoPacket packet;
    packet.isKeyframe = true;
    packet.timestampMicros = 123'456'789;
    packet.parameterSets = {quorvel::Data(24, 0x67), quorvel::Data(6, 0x68)};
    packet.payload.resize(30 * 1024);
    for (std::size_t i = 0; i < packet.payload.size(); ++i) packet.payload[i] = std::uint8_t(i * 31);
    return packet;
}

void BM_VideoPacketEncode(benchmark::State& state) {
    const auto packet = samplePacket();
    for (auto _ : state) benchmark::DoNotOptimize(packet.encoded());
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(packet.encodedSize()));
}
BENCHMARK(BM_VideoPacketEncode);

void BM_VideoPacketDecode(benchmark::State& state) {
    const auto bytes = samplePacket().encoded();
    for (auto _ : state) benchmark::DoNotOptimize(quorvel::VideoPacket::decode(bytes));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes.size()));
}
BENCHMARK(BM_VideoPacketDecode);

// The reference: allocating and copying the same number of bytes.
void BM_VideoPacketMemcpyReference(benchmark::State& state) {
    const auto bytes = samplePacket().encoded();
    for (auto _ : state) {
        quorvel::Data copy(bytes.size());
        std::memcpy(copy.data(), bytes.data(), bytes.size());
        benchmark::DoNotOptimize(copy);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes.size()));
}
BENCHMARK(BM_VideoPacketMemcpyReference);

}  // namespace
