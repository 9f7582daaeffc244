#pragma once

// H.264 decoding with libavcodec for the viewer and the screenshot. Packets go in as
// the companion sends them; pictures come out as planar YUV 4:2:0 frames.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "kit/wire/video_packet.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace quorvel {

class DecoderError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A decoded picture; owns its AVFrame.
class DecodedPicture {
public:
    explicit DecodedPicture(AVFrame* frame);
    ~DecodedPicture();
    DecodedPicture(const DecodedPicture&) = delete;
    DecodedPicture& operator=(const DecodedPicture&) = delete;
    DecodedPicture(DecodedPicture&& other) noexcept;
    DecodedPicture& operator=(DecodedPicture&& other) noexcept;

    int width() const;
    int height() const;
    const AVFrame* frame() const { return frame_; }

    // The picture as PNG bytes (RGB, 8 bits). Throws DecoderError.
    std::string png() const;

private:
    AVFrame* frame_;
};

class H264Decoder {
public:
    // Low-delay decoding with `threads` threads (0: as libavcodec chooses). Throws
    // DecoderError when libavcodec has no H.264 decoder.
    explicit H264Decoder(int threads = 2);
    ~H264Decoder();
    H264Decoder(const H264Decoder&) = delete;
    H264Decoder& operator=(const H264Decoder&) = delete;

    // Decodes one packet. Until the first keyframe, packets are skipped. Returns the
    // picture it completed, if any. On a decoding error it returns nothing, sets
    // `needsKeyframe` and skips packets until the next keyframe.
    std::optional<DecodedPicture> decode(const VideoPacket& packet);

    // True from the start, after an error, until a keyframe has been decoded.
    bool needsKeyframe() const { return needsKeyframe_; }
    // Errors since construction.
    int errors() const { return errors_; }

private:
    AVCodecContext* context_ = nullptr;
    AVPacket* packet_ = nullptr;
    bool needsKeyframe_ = true;
    int errors_ = 0;
};

}  // namespace quorvel
