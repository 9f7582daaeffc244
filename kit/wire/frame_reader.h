#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <system_error>
#include <vector>

#include "kit/wire/bytes.h"
#include "kit/wire/frame_header.h"

namespace quorvel {

// Cuts the decrypted byte stream into frames.
//
// The reader never copies payload bytes: `prepare()` tells the caller where the next
// bytes from the stream belong (the rest of the 8-byte header, or the rest of the
// current payload's own buffer), the caller reads into that span, and `commit()` hands
// finished payloads up by moving their buffers. `feed()` takes bytes that already sit in
// memory and copies each payload's bytes once, straight into the buffer that is handed up,
// delivering every complete frame of that input in one call.
//
// Not thread-safe: one reader belongs to one connection's queue.
class FrameReader {
public:
    struct Message {
        std::uint32_t kind = 0;
        Data payload;
        bool operator==(const Message&) const = default;
    };

    // The payload buffer's first size; it doubles from there as bytes arrive.
    static constexpr std::size_t firstStepBytes = 64 * 1024;
    // Payloads up to this size get their whole buffer when their header arrives: a file
    // chunk or a video frame is then one allocation that is never moved or copied.
    static constexpr std::size_t wholeUpFrontBytes = 1024 * 1024;

    // Where the next stream bytes go. Empty once the reader has failed.
    // In a payload, this is the free room of the payload's own buffer, which grows
    // with what has arrived (never more than twice that, or `firstStepBytes`).
    std::span<std::uint8_t> prepare();

    // Records that the first `count` bytes of `prepare()`'s span were filled and appends
    // the frame they complete, if any, to `out`; one call completes at most one frame. A
    // header announcing more than `payloadLimit()` bytes fails the stream with EMSGSIZE:
    // nothing of that frame is delivered, and the reader delivers nothing more afterwards.
    std::error_code commit(std::size_t count, std::vector<Message>& out);

    // The largest payload accepted, `FrameHeader::maxPayloadLength` unless lowered; a
    // change applies to the headers that follow.
    std::size_t payloadLimit() const { return payloadLimit_; }
    void setPayloadLimit(std::size_t limit) {
        payloadLimit_ = std::min<std::size_t>(limit, FrameHeader::maxPayloadLength);
    }

    // Copies `bytes` into the header and the payload buffers; every frame they complete is
    // appended to `out` in stream order. A split header or payload waits for the next call.
    // It may be mixed freely with prepare()/commit().
    std::error_code feed(ByteView bytes, std::vector<Message>& out);

    bool failed() const { return failed_; }

    // True when no header byte or payload byte of an unfinished frame is held.
    bool atFrameBoundary() const { return !inPayload_ && headerFilled_ == 0; }

private:
    void deliverPayload(std::vector<Message>& out);

    std::array<std::uint8_t, FrameHeader::size> header_{};
    std::size_t headerFilled_ = 0;
    std::uint32_t kind_ = 0;
    // The current payload's buffer, grown as its bytes arrive. feed() appends to it (its
    // size is then the bytes filled so far, and nothing is zero-filled first); prepare()
    // sizes it a step ahead so that the caller can read into the room.
    Data payload_;
    std::size_t payloadLength_ = 0;
    std::size_t payloadFilled_ = 0;
    bool inPayload_ = false;
    bool failed_ = false;
    std::size_t payloadLimit_ = FrameHeader::maxPayloadLength;
};

}  // namespace quorvel
