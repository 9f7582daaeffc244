/*
 * Flattens a video frame into one buffer and reads it back. Both encoders check the limits,
 * allocate the exact size and let writeHeader fill it through a raw pointer, so encodedSize and
 * writeHeader must agree to the byte. decode moves a single offset forward and checks the bytes
 * left before each field.
 */
#include "kit/wire/video_packet.h"

#include "kit/wire/wire_error.h"

namespace quorvel {

std::size_t VideoPacket::encodedSize() const {
    // The 10 is one flag byte, eight of timestamp and one count. Sets of 20 and 4 bytes with a
    // 1000-byte payload make 1010 + 22 + 6 = 1038.
    std::size_t size = 10 + payload.size();
    for (const auto& set : parameterSets) size += 2 + set.size();
    return size;
}

namespace {

// Writes the fields before the payload at `p`; returns the end.
std::uint8_t* writeHeader(const VideoPacket& packet, std::uint8_t* p) {
    *p++ = packet.isKeyframe ? 1 : 0;
    for (int shift = 56; shift >= 0; shift -= 8) *p++ = std::uint8_t(packet.timestampMicros >> shift);
    *p++ = std::uint8_t(packet.parameterSets.size());
    for (const auto& set : packet.parameterSets) {
        *p++ = std::uint8_t(set.size() >> 8);
        *p++ = std::uint8_t(set.size());
        if (!set.empty()) p = std::copy(set.begin(), set.end(), p);
    }
    return p;
}

// Must run before writeHeader, which narrows the count to one byte and each length to two: 256
// sets would be written as 0.
void checkLimits(const VideoPacket& packet) {
    if (packet.parameterSets.size() > VideoPacket::maxParameterSets) throw WireError::tooLarge();
    for (const auto& set : packet.parameterSets) {
        if (set.size() > VideoPacket::maxParameterSetLength) throw WireError::tooLarge();
    }
}

}  // namespace

Data VideoPacket::encoded() const {
    checkLimits(*this);
    Data out(encodedSize());
    std::uint8_t* p = writeHeader(*this, out.data());
    if (!payload.empty()) std::copy(payload.begin(), payload.end(), p);
    return out;
}

Data VideoPacket::encodedHeader() const {
    checkLimits(*this);
    Data out(encodedSize() - payload.size());
    writeHeader(*this, out.data());
    return out;
}

VideoPacket VideoPacket::decode(ByteView bytes) {
    std::size_t at = 0;
    const auto need = [&](std::size_t n) {
        // The offset never passes the end, so this subtraction cannot wrap.
        if (bytes.size() - at < n) throw WireError::truncated();
    };
    VideoPacket packet;
    need(1);
    // Only bit 0 is read; the other flag bits are ignored.
    packet.isKeyframe = (bytes[at++] & 0x01) != 0;
    need(8);
    for (int i = 0; i < 8; ++i) packet.timestampMicros = (packet.timestampMicros << 8) | bytes[at++];
    need(1);
    const std::size_t count = bytes[at++];
    packet.parameterSets.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        need(2);
        const std::size_t length = (std::size_t(bytes[at]) << 8) | bytes[at + 1];
        at += 2;
        need(length);
        packet.parameterSets.emplace_back(bytes.begin() + at, bytes.begin() + at + length);
        at += length;
    }
    // The payload has no stored length: whatever remains belongs to it, even nothing.
    packet.payload.assign(bytes.begin() + at, bytes.end());
    return packet;
}

}  // namespace quorvel
