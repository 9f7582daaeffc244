/*
 * Converts a frame header between its two fields and 8 big-endian bytes, with the kind at offset 0
 * and the length at offset 4. Shifts do the work, so the host's byte order does not matter.
 */
#include "kit/wire/frame_header.h"

#include <limits>

namespace quorvel {
namespace {

std::uint32_t readBigEndian32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           std::uint32_t(p[3]);
}

void writeBigEndian32(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v >> 24);
    p[1] = std::uint8_t(v >> 16);
    p[2] = std::uint8_t(v >> 8);
    p[3] = std::uint8_t(v);
}

}  // namespace

std::optional<FrameHeader> FrameHeader::fromBytes(ByteView bytes) {
    if (bytes.size() < size) return std::nullopt;
    return FrameHeader{readBigEndian32(bytes.data()), readBigEndian32(bytes.data() + 4)};
}

std::optional<FrameHeader> FrameHeader::forPayload(std::uint32_t kind, std::size_t length) {
    // Compared before the cast, which would turn 4294967296 into 0. This tests only the field's
    // width, not maxPayloadLength.
    if (length > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return FrameHeader{kind, static_cast<std::uint32_t>(length)};
}

std::array<std::uint8_t, FrameHeader::size> FrameHeader::encoded() const {
    std::array<std::uint8_t, size> out{};
    writeBigEndian32(out.data(), kind);
    writeBigEndian32(out.data() + 4, length);
    return out;
}

}  // namespace quorvel
