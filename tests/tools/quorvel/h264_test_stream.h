/*
 * Draws a synthetic moving picture, encodes it with libx264 and repacks the result. One frame
 * buffer is reused for all pictures; after each is sent, collect drains the packets that are
 * ready, splits their Annex B bytes at the start codes and writes each kept NAL unit behind a
 * four-byte length. A null frame at the end flushes what the encoder still holds.
 */
#pragma once

// Test helper: real H.264 packets in the companion's form (length-prefixed NAL
// units, SPS and PPS beside each keyframe), encoded by libx264 through libavcodec.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include <stdexcept>
#include <vector>

#include "kit/wire/video_packet.h"

namespace quorvel::test {

// `count` frames of a moving pattern, a keyframe every `keyInterval` frames, 30 fps
// time stamps in microseconds.
inline std::vector<VideoPacket> encodeTestStream(int width, int height, int count, int keyInterval = 1000) {
    // libavcodec can be built without libx264, so the lookup may find nothing.
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) throw std::runtime_error("no libx264 in libavcodec");
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->width = width;
    ctx->height = height;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->time_base = {1, 30};
    ctx->gop_size = keyInterval;
    // Without B-frames packets come out in display order, so their time stamps only rise.
    ctx->max_b_frames = 0;
    av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
    av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
    // repeat-headers puts SPS and PPS in the stream at each keyframe, where collect picks them up;
    // scenecut=0 stops extra keyframes at picture changes, so keyInterval decides where they fall.
    av_opt_set(ctx->priv_data, "x264-params", "repeat-headers=1:scenecut=0", 0);
    if (avcodec_open2(ctx, codec, nullptr) < 0) throw std::runtime_error("libx264 does not open");
    AVFrame* frame = av_frame_alloc();
    frame->format = ctx->pix_fmt;
    frame->width = width;
    frame->height = height;
    av_frame_get_buffer(frame, 0);
    AVPacket* packet = av_packet_alloc();
    std::vector<VideoPacket> out;

    const auto collect = [&] {
        while (avcodec_receive_packet(ctx, packet) == 0) {
            VideoPacket vp;
            vp.isKeyframe = (packet->flags & AV_PKT_FLAG_KEY) != 0;
            // pts counts thirtieths of a second: frame 3 becomes 100000 microseconds.
            vp.timestampMicros = std::uint64_t(packet->pts) * 1'000'000 / 30;
            // Annex B to units: split at start codes.
            const std::uint8_t* d = packet->data;
            const int n = packet->size;
            std::vector<std::pair<int, int>> units;
            // A start of -1 means no start code has been seen yet, so there is no unit to close.
            int i = 0, start = -1;
            while (i + 3 <= n) {
                if (d[i] == 0 && d[i + 1] == 0 &&
                    (d[i + 2] == 1 || (i + 3 < n && d[i + 2] == 0 && d[i + 3] == 1))) {
                    // Start codes are 00 00 01 or 00 00 00 01. For 00 00 00 01 67 at i = 0 the
                    // third byte is 0, so the length is 4 and the unit starts at offset 4.
                    const int codeLength = d[i + 2] == 1 ? 3 : 4;
                    if (start >= 0) units.push_back({start, i});
                    i += codeLength;
                    start = i;
                } else {
                    ++i;
                }
            }
            if (start >= 0) units.push_back({start, n});
            for (auto [a, b] : units) {
                while (b > a && d[b - 1] == 0) --b;  // trailing zeros belong to the next start code
                // The low five bits of the first byte are the unit type: 0x67 gives 7, an SPS.
                // Type 8 is a PPS, and type 9, the access unit delimiter, is dropped.
                const int type = d[a] & 0x1F;
                Data unit(d + a, d + b);
                if (type == 7 || type == 8) {
                    vp.parameterSets.push_back(std::move(unit));
                } else if (type != 9) {
                    const auto len = std::uint32_t(unit.size());
                    // The length goes out high byte first: 300 becomes 00 00 01 2C.
                    vp.payload.insert(vp.payload.end(), {std::uint8_t(len >> 24), std::uint8_t(len >> 16),
                                                         std::uint8_t(len >> 8), std::uint8_t(len)});
                    vp.payload.insert(vp.payload.end(), unit.begin(), unit.end());
                }
            }
            if (!vp.isKeyframe) vp.parameterSets.clear();
            out.push_back(std::move(vp));
            av_packet_unref(packet);
        }
    };
    for (int f = 0; f < count; ++f) {
        // The encoder may still hold a reference to the last picture's buffer; this gives the
        // frame its own copy in that case, so drawing cannot alter a picture already sent.
        av_frame_make_writable(frame);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                frame->data[0][y * frame->linesize[0] + x] = std::uint8_t(x + y + f * 3);
        // In YUV 4:2:0 the two colour planes have half the width and half the height.
        for (int y = 0; y < height / 2; ++y)
            for (int x = 0; x < width / 2; ++x) {
                frame->data[1][y * frame->linesize[1] + x] = std::uint8_t(128 + y);
                frame->data[2][y * frame->linesize[2] + x] = std::uint8_t(64 + x + f);
            }
        frame->pts = f;
        avcodec_send_frame(ctx, frame);
        collect();
    }
    // A null frame switches the encoder to draining, so the last collect gets the remaining
    // packets.
    avcodec_send_frame(ctx, nullptr);
    collect();
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    return out;
}

}  // namespace quorvel::test
