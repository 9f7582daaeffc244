#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "kit/wire/bytes.h"

namespace quorvel {

// The 8 bytes before every frame's payload: kind, then payload length, both big-endian.
struct FrameHeader {
    std::uint32_t kind = 0;
    std::uint32_t length = 0;

    static constexpr std::size_t size = 8;
    // A frame may carry exactly this many payload bytes; one more is refused.
    static constexpr std::uint32_t maxPayloadLength = 33'554'432;

    // Decodes the first 8 bytes; nothing when fewer are given. Does not check the limit.
    static std::optional<FrameHeader> fromBytes(ByteView bytes);

    // The header for a payload of `length` bytes; nothing when the length does not
    // fit the 32-bit field (no caller produces such a payload).
    static std::optional<FrameHeader> forPayload(std::uint32_t kind, std::size_t length);

    std::array<std::uint8_t, size> encoded() const;

    bool operator==(const FrameHeader&) const = default;
};

}  // namespace quorvel
