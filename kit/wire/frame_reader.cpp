#include "kit/wire/frame_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kit/wire/buffer_pool.h"

namespace quorvel {

std::span<std::uint8_t> FrameReader::prepare() {
    if (failed_) return {};
    if (inPayload_) {
        // The buffer grows with what has arrived, doubling from a first step, so a
        // header announcing 32 MiB costs memory only as its bytes come in. Only the
        // new room is value-initialised; what feed() appended stays.
        if (payload_.size() == payloadFilled_) {
            const std::size_t next = std::min(payloadLength_, std::max(payloadFilled_ * 2, firstStepBytes));
            payload_.reserve(next);
            payload_.resize(next);
        }
        return {payload_.data() + payloadFilled_, payload_.size() - payloadFilled_};
    }
    return {header_.data() + headerFilled_, header_.size() - headerFilled_};
}

std::error_code FrameReader::commit(std::size_t count, std::vector<Message>& out) {
    if (failed_) return std::make_error_code(std::errc::message_size);
    if (inPayload_) {
        payloadFilled_ += std::min(count, payloadLength_ - payloadFilled_);
        if (payloadFilled_ == payloadLength_) deliverPayload(out);
        return {};
    }
    headerFilled_ += std::min(count, header_.size() - headerFilled_);
    if (headerFilled_ < header_.size()) return {};
    headerFilled_ = 0;
    const FrameHeader header = *FrameHeader::fromBytes(header_);
    if (header.length > payloadLimit_) {
        failed_ = true;
        return std::make_error_code(std::errc::message_size);
    }
    if (header.length == 0) {
        out.push_back(Message{header.kind, {}});
        return {};
    }
    kind_ = header.kind;
    // Capacity only: the bytes are written by feed() or by the caller's read. A payload
    // of up to wholeUpFrontBytes gets its whole buffer at once (one allocation, never
    // moved; a large one from the payload pool when it holds one); a larger one a first
    // step, and it grows as its bytes arrive.
    BufferPool& pool = BufferPool::payloads();
    if (header.length >= pool.minCapacity() && header.length <= wholeUpFrontBytes &&
        header.length <= pool.maxCapacity()) {
        payload_ = pool.take(header.length);
    } else {
        payload_ = Data();
        payload_.reserve(header.length <= wholeUpFrontBytes
                             ? std::size_t(header.length)
                             : std::min<std::size_t>(header.length, firstStepBytes));
    }
    payloadLength_ = header.length;
    payloadFilled_ = 0;
    inPayload_ = true;
    return {};
}

void FrameReader::deliverPayload(std::vector<Message>& out) {
    if (payload_.size() != payloadLength_) payload_.resize(payloadLength_);
    out.push_back(Message{kind_, std::move(payload_)});
    payload_ = Data();
    payloadLength_ = 0;
    payloadFilled_ = 0;
    inPayload_ = false;
}

std::error_code FrameReader::feed(ByteView bytes, std::vector<Message>& out) {
    while (!bytes.empty()) {
        if (inPayload_ && payload_.size() == payloadFilled_) {
            // Append straight into the payload's buffer: one copy, no zero-fill; it
            // grows by doubling as the bytes come.
            const std::size_t n = std::min(payloadLength_ - payloadFilled_, bytes.size());
            payload_.insert(payload_.end(), bytes.begin(), bytes.begin() + std::ptrdiff_t(n));
            payloadFilled_ += n;
            bytes = bytes.subspan(n);
            if (payloadFilled_ == payloadLength_) deliverPayload(out);
            continue;
        }
        const auto target = prepare();
        if (target.empty()) return std::make_error_code(std::errc::message_size);
        const std::size_t n = std::min(target.size(), bytes.size());
        std::memcpy(target.data(), bytes.data(), n);
        bytes = bytes.subspan(n);
        if (auto error = commit(n, out)) return error;
    }
    return {};
}

}  // namespace quorvel
