#pragma once

#include <cstdint>
#include <vector>

#include "kit/wire/bytes.h"

namespace quorvel {

// One encoded video frame as it travels in a `videoFrame` message. A keyframe carries
// the parameter sets a decoder needs to start, so decoding can begin at any keyframe.
//
// Layout (big-endian): flags (bit 0 = keyframe), 8-byte timestamp, a count of parameter
// sets, each as a 16-bit length and its bytes, then the payload up to the end.
struct VideoPacket {
    bool isKeyframe = false;
    std::uint64_t timestampMicros = 0;
    std::vector<Data> parameterSets;
    Data payload;

    static constexpr std::size_t maxParameterSets = 255;
    static constexpr std::size_t maxParameterSetLength = 65'535;

    // The message payload; throws WireError::tooLarge (before writing anything) when
    // there are more than 255 parameter sets or one is longer than 65,535 bytes.
    Data encoded() const;

    // The exact size encoded() produces.
    std::size_t encodedSize() const;

    // The fields before the payload (flags, timestamp, parameter sets): encoded() is
    // this followed by `payload`, so a sender can write the payload from where it lies
    // (MessageChannel::send(kind, prefix, body)). Throws as encoded() does.
    Data encodedHeader() const;

    // Reads a packet from `bytes` (any slice of a larger buffer); throws
    // WireError::truncated when a field or a parameter set is cut short.
    static VideoPacket decode(ByteView bytes);

    bool operator==(const VideoPacket&) const = default;
};

}  // namespace quorvel
