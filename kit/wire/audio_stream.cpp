/*
 * Converts stereo float samples to interleaved 16-bit payload bytes and back. Both directions
 * scale by 32767 and share one byte order, and nothing is kept between calls, so each payload can
 * be decoded alone.
 */
#include "kit/wire/audio_stream.h"

#include <algorithm>

namespace quorvel::AudioStream {
namespace {

// 0.5 becomes 16383.5 and is cut to 16383; 1.5 is clamped to 32767.
inline std::int16_t toSample(float sample) {
    float v = sample * 32767.0f;
    // NaN fails both comparisons below; it is written as silence.
    if (!(v == v)) return 0;
    // Clamping must come before the cast, since converting an out-of-range float to an integer is
    // undefined.
    v = std::clamp(v, -32768.0f, 32767.0f);
    return static_cast<std::int16_t>(v);
}

inline void put(std::uint8_t* p, std::int16_t value) {
    const auto u = static_cast<std::uint16_t>(value);
    p[0] = std::uint8_t(u);
    p[1] = std::uint8_t(u >> 8);
}

inline float get(const std::uint8_t* p) {
    const auto value = static_cast<std::int16_t>(std::uint16_t(p[0] | (p[1] << 8)));
    return static_cast<float>(value) / 32767.0f;
}

}  // namespace

Data encode(std::span<const float> left, std::span<const float> right) {
    const std::size_t n = std::min(left.size(), right.size());
    Data out(n * bytesPerFrame);
    std::uint8_t* p = out.data();
    for (std::size_t i = 0; i < n; ++i, p += bytesPerFrame) {
        put(p, toSample(left[i]));
        put(p + 2, toSample(right[i]));
    }
    return out;
}

std::ptrdiff_t decode(ByteView payload, float* left, float* right, std::ptrdiff_t capacity) {
    const auto frames = static_cast<std::ptrdiff_t>(payload.size() / bytesPerFrame);
    // A negative capacity counts as zero, so neither output is touched.
    const std::ptrdiff_t n = std::max<std::ptrdiff_t>(0, std::min(capacity, frames));
    const std::uint8_t* p = payload.data();
    for (std::ptrdiff_t i = 0; i < n; ++i, p += bytesPerFrame) {
        left[i] = get(p);
        right[i] = get(p + 2);
    }
    return n;
}

}  // namespace quorvel::AudioStream
