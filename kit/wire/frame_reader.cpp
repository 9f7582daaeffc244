#include "kit/wire/frame_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quorvel {

std::span<std::uint8_t> FrameReader::prepare() {
    if (failed_) return {};
    if (inPayload_) return {payload_.data() + payloadFilled_, payload_.size() - payloadFilled_};
    return {header_.data() + headerFilled_, header_.size() - headerFilled_};
}

std::error_code FrameReader::commit(std::size_t count, std::vector<Message>& out) {
    if (failed_) return std::make_error_code(std::errc::message_size);
    if (inPayload_) {
        payloadFilled_ += std::min(count, payload_.size() - payloadFilled_);
        if (payloadFilled_ == payload_.size()) {
            out.push_back(Message{kind_, std::move(payload_)});
            payload_ = Data();
            payloadFilled_ = 0;
            inPayload_ = false;
        }
        return {};
    }
    headerFilled_ += std::min(count, header_.size() - headerFilled_);
    if (headerFilled_ < header_.size()) return {};
    headerFilled_ = 0;
    const FrameHeader header = *FrameHeader::fromBytes(header_);
    if (header.length > FrameHeader::maxPayloadLength) {
        failed_ = true;
        return std::make_error_code(std::errc::message_size);
    }
    if (header.length == 0) {
        out.push_back(Message{header.kind, {}});
        return {};
    }
    kind_ = header.kind;
    payload_.resize(header.length);
    inPayload_ = true;
    return {};
}

std::error_code FrameReader::feed(ByteView bytes, std::vector<Message>& out) {
    while (!bytes.empty()) {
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
