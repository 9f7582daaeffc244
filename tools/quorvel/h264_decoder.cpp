/*
 * Turns video packets into pictures with libavcodec and can encode a picture as PNG.
 * H264Decoder::decode converts a packet to Annex B, feeds it to the codec and asks for one
 * picture; any failure puts the decoder in a state where it skips packets until a keyframe. A
 * finished frame moves into a DecodedPicture, which frees it. FFmpeg objects are raw pointers
 * here, so each early exit has to release what it holds.
 */
#include "tools/quorvel/h264_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <cstring>

#include "tools/quorvel/h264_stream.h"

namespace quorvel {

DecodedPicture::DecodedPicture(AVFrame* frame) : frame_(frame) {}
DecodedPicture::~DecodedPicture() {
    av_frame_free(&frame_);
}
// The source is left with a null frame, which av_frame_free accepts in its destructor. The size
// getters and png() dereference the frame, so they must not be called on a moved-from picture.
DecodedPicture::DecodedPicture(DecodedPicture&& other) noexcept : frame_(other.frame_) {
    other.frame_ = nullptr;
}
DecodedPicture& DecodedPicture::operator=(DecodedPicture&& other) noexcept {
    if (this != &other) {
        av_frame_free(&frame_);
        frame_ = other.frame_;
        other.frame_ = nullptr;
    }
    return *this;
}
int DecodedPicture::width() const {
    return frame_->width;
}
int DecodedPicture::height() const {
    return frame_->height;
}

// Converts the frame to RGB at the same size, then runs a one-picture encode. The frame itself is
// not changed, so the picture can still be shown afterwards.
std::string DecodedPicture::png() const {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
    if (!codec) throw DecoderError("libavcodec has no PNG encoder");
    AVFrame* rgb = av_frame_alloc();
    rgb->format = AV_PIX_FMT_RGB24;
    rgb->width = frame_->width;
    rgb->height = frame_->height;
    // Format, width and height must be set first, because the buffer size is computed from them.
    if (av_frame_get_buffer(rgb, 0) < 0) {
        av_frame_free(&rgb);
        throw DecoderError("out of memory for the picture");
    }
    SwsContext* sws =
        sws_getContext(frame_->width, frame_->height, AVPixelFormat(frame_->format), frame_->width,
                       frame_->height, AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!sws) {
        av_frame_free(&rgb);
        throw DecoderError("cannot convert the picture to RGB");
    }
    // The stream is BT.709, limited range, like the companion's encoder writes it.
    const int* coefficients = sws_getCoefficients(SWS_CS_ITU709);
    // The 0 marks the source as limited range and the 1 the output as full range, so video black
    // at 16 becomes 0 and white at 235 becomes 255. Brightness 0 and 1 << 16 (1.0 in fixed point)
    // for contrast and saturation leave the picture unadjusted. This must precede sws_scale.
    sws_setColorspaceDetails(sws, coefficients, 0, sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16,
                             1 << 16);
    sws_scale(sws, frame_->data, frame_->linesize, 0, frame_->height, rgb->data, rgb->linesize);
    sws_freeContext(sws);

    AVCodecContext* encoder = avcodec_alloc_context3(codec);
    encoder->width = rgb->width;
    encoder->height = rgb->height;
    encoder->pix_fmt = AV_PIX_FMT_RGB24;
    // The encoder needs a valid time base to open, though a single still has no timing.
    encoder->time_base = {1, 1};
    std::string out;
    AVPacket* packet = av_packet_alloc();
    // The null frame tells the encoder that no more input follows, so the receive loop below ends
    // once the output is drained.
    bool ok = avcodec_open2(encoder, codec, nullptr) == 0 && avcodec_send_frame(encoder, rgb) == 0 &&
              avcodec_send_frame(encoder, nullptr) == 0;
    while (ok && avcodec_receive_packet(encoder, packet) == 0) {
        out.append(reinterpret_cast<const char*>(packet->data), std::size_t(packet->size));
        av_packet_unref(packet);
    }
    // Everything is released before the check below, since the throw would otherwise leak it.
    av_packet_free(&packet);
    avcodec_free_context(&encoder);
    av_frame_free(&rgb);
    if (!ok || out.empty()) throw DecoderError("the PNG encoder failed");
    return out;
}

H264Decoder::H264Decoder(int threads) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) throw DecoderError("libavcodec has no H.264 decoder");
    context_ = avcodec_alloc_context3(codec);
    context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    context_->thread_count = threads;
    // Slice threads decode a frame as soon as it arrives; frame threads would hold
    // pictures back by one frame per thread.
    context_->thread_type = FF_THREAD_SLICE;
    if (avcodec_open2(context_, codec, nullptr) < 0) {
        // The destructor does not run when a constructor throws, so the context is freed here.
        avcodec_free_context(&context_);
        throw DecoderError("the H.264 decoder does not open");
    }
    packet_ = av_packet_alloc();
}

H264Decoder::~H264Decoder() {
    av_packet_free(&packet_);
    avcodec_free_context(&context_);
}

std::optional<DecodedPicture> H264Decoder::decode(const VideoPacket& packet) {
    // Skipped packets are not counted as errors; without a keyframe they have no valid reference
    // pictures.
    if (needsKeyframe_ && !packet.isKeyframe) return std::nullopt;
    // Drops references and pending output from before the break. Keyframes in a healthy stream do
    // not flush.
    if (packet.isKeyframe && needsKeyframe_) avcodec_flush_buffers(context_);
    const auto bytes = H264Stream::annexB(packet);
    // Shared exit for every failure: counts it and makes the following packets wait for a
    // keyframe.
    const auto failed = [this]() -> std::optional<DecodedPicture> {
        ++errors_;
        needsKeyframe_ = true;
        return std::nullopt;
    };
    if (!bytes || bytes->empty()) return failed();
    // av_new_packet resets the packet's fields and adds the zeroed padding the decoder may read
    // past the end, so the timestamp and key flag are set after it.
    if (av_new_packet(packet_, int(bytes->size())) < 0) return failed();
    std::memcpy(packet_->data, bytes->data(), bytes->size());
    packet_->pts = std::int64_t(packet.timestampMicros);
    if (packet.isKeyframe) packet_->flags |= AV_PKT_FLAG_KEY;
    const int sent = avcodec_send_packet(context_, packet_);
    // The decoder holds its own reference to the data, so the packet can be emptied for the next
    // call at once.
    av_packet_unref(packet_);
    if (sent < 0) return failed();
    AVFrame* frame = av_frame_alloc();
    const int received = avcodec_receive_frame(context_, frame);
    // The decoder wants more input before it gives a picture; this is not an error.
    if (received == AVERROR(EAGAIN)) {
        av_frame_free(&frame);
        return std::nullopt;
    }
    // libavcodec can return a picture in which it has concealed damage. Such a picture is
    // discarded and treated like a failed decode.
    if (received < 0 || (frame->decode_error_flags != 0) || (frame->flags & AV_FRAME_FLAG_CORRUPT)) {
        av_frame_free(&frame);
        return failed();
    }
    if (packet.isKeyframe) needsKeyframe_ = false;
    return DecodedPicture(frame);
}

}  // namespace quorvel
