#pragma once

#include <cstdint>
#include <optional>

namespace quorvel {

// The frame's kind number. Numbers are positions counted from 1 with no gaps;
// 0 and everything above 19 is no message kind.
enum class MessageKind : std::uint32_t {
    hello = 1,
    displayInfo = 2,
    videoFrame = 3,
    input = 4,
    requestKeyframe = 5,
    macStatus = 6,
    clipboard = 7,
    requestClipboard = 8,
    fileStart = 9,
    fileChunk = 10,
    fileEnd = 11,
    fileResult = 12,
    audioControl = 13,
    audioPacket = 14,
    command = 15,
    commandDone = 16,
    unlock = 17,
    unlockResult = 18,
    selectDisplay = 19,
};

inline std::optional<MessageKind> messageKindFromRaw(std::uint32_t raw) {
    if (raw < 1 || raw > 19) return std::nullopt;
    return static_cast<MessageKind>(raw);
}

constexpr std::uint32_t rawValue(MessageKind kind) {
    return static_cast<std::uint32_t>(kind);
}

}  // namespace quorvel
