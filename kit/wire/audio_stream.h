#pragma once

#include "kit/wire/bytes.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace quorvel::AudioStream {

// Every audio packet is 48 kHz stereo: frames of a left and a right signed 16-bit
// little-endian sample, and nothing else (no header).
inline constexpr double sampleRate = 48'000.0;
inline constexpr int channelCount = 2;
inline constexpr int bytesPerFrame = 4;

// Float samples (full scale +-1.0) to a packet payload of min(left, right) frames.
// Single-precision scaling by 32767, clamped to -32768...32767 and truncated toward
// zero; NaN is written as 0. One allocation, never fails.
Data encode(std::span<const float> left, std::span<const float> right);

// Fills left[0..n) and right[0..n) with n = min(capacity, payload frames) and returns n.
// A trailing partial frame is ignored; nothing is allocated.
std::ptrdiff_t decode(ByteView payload, float* left, float* right, std::ptrdiff_t capacity);

}  // namespace quorvel::AudioStream
