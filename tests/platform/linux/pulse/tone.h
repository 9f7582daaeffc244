#pragma once

// Test tones for the sound path: a WAV file to play, and how to find it again in the
// recorded frames.

#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace quorvel::test {

inline constexpr double toneAmplitude = 12000.0 / 32767.0;

// A 16-bit stereo 48 kHz WAV file of a sine tone.
inline void writeTone(const std::string& path, double frequency, double seconds) {
    const std::uint32_t rate = 48'000, frames = std::uint32_t(rate * seconds);
    std::ofstream out(path, std::ios::binary);
    const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    u32(36 + frames * 4);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(2);
    u32(rate);
    u32(rate * 4);
    u16(4);
    u16(16);
    out.write("data", 4);
    u32(frames * 4);
    for (std::uint32_t i = 0; i < frames; ++i) {
        const auto v = std::int16_t(std::lround(12000 * std::sin(2 * M_PI * frequency * i / rate)));
        u16(std::uint16_t(v));
        u16(std::uint16_t(v));
    }
}

struct HeardTone {
    double seconds = 0;    // from the first to the last loud sample
    double frequency = 0;  // from rising zero crossings
};

// The loud part of a channel (samples above a tenth of the tone's amplitude).
inline HeardTone hear(const std::vector<float>& samples) {
    const float threshold = float(0.1 * toneAmplitude);
    std::size_t first = samples.size(), last = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::fabs(samples[i]) > threshold) {
            if (first == samples.size()) first = i;
            last = i;
        }
    }
    if (first >= last) return {};
    HeardTone tone;
    tone.seconds = double(last - first) / 48'000.0;
    int crossings = 0;
    for (std::size_t i = first + 1; i <= last; ++i)
        crossings += (samples[i - 1] < 0 && samples[i] >= 0) ? 1 : 0;
    tone.frequency = crossings / tone.seconds;
    return tone;
}

}  // namespace quorvel::test
