/*
 * Turns length-prefixed video packets into one H.264 byte stream and gets its luma planes back
 * through the ffmpeg tools. annexB builds the stream in memory; decodeH264 writes it to a file,
 * asks ffprobe for the picture size and cuts ffmpeg's raw output into frames of that size. Both
 * intermediate files stay in the caller's directory under fixed names, so calls sharing a
 * directory overwrite each other's.
 */
#pragma once

// Test helpers: packets back into an Annex B stream, decoded by the ffmpeg command.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "kit/wire/video_packet.h"
#include "tests/support/command_output.h"

namespace quorvel::test {

// Start codes in place of the 4-byte lengths; a keyframe's parameter sets go first.
inline Data annexB(const std::vector<VideoPacket>& packets) {
    Data out;
    const auto startCode = [&] { out.insert(out.end(), {0, 0, 0, 1}); };
    for (const auto& p : packets) {
        if (p.isKeyframe) {
            for (const auto& set : p.parameterSets) {
                startCode();
                out.insert(out.end(), set.begin(), set.end());
            }
        }
        std::size_t at = 0;
        while (at + 4 <= p.payload.size()) {
            // The length is big-endian: bytes 0, 0, 1, 2 give 1 * 256 + 2 = 258.
            const std::size_t n = (std::size_t(p.payload[at]) << 24) |
                                  (std::size_t(p.payload[at + 1]) << 16) |
                                  (std::size_t(p.payload[at + 2]) << 8) | p.payload[at + 3];
            at += 4;
            // A length that runs past the payload ends this packet only; what was converted before
            // it stays in the stream.
            if (at + n > p.payload.size()) break;
            startCode();
            out.insert(out.end(), p.payload.begin() + std::ptrdiff_t(at),
                       p.payload.begin() + std::ptrdiff_t(at + n));
            at += n;
        }
    }
    return out;
}

struct DecodedVideo {
    int width = 0, height = 0;
    std::vector<Data> lumaFrames;  // width x height bytes each
};

// Decodes an H.264 elementary stream with ffmpeg; frames as 8-bit luma planes.
inline DecodedVideo decodeH264(const Data& stream, const std::string& directory) {
    const std::string in = directory + "/stream.h264", out = directory + "/frames.yuv";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // ffprobe reads it.
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char*>(stream.data()), std::streamsize(stream.size()));
    DecodedVideo video;
    const std::string size =
        run("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 '" + in +
            "' 2>/dev/null");
    // Without both numbers there is no size to cut frames by, so the result holds no frames.
    if (std::sscanf(size.c_str(), "%d,%d", &video.width, &video.height) != 2) return video;
    run("ffmpeg -v error -y -f h264 -i '" + in + "' -f rawvideo -pix_fmt yuv420p '" + out + "' 2>&1");
    std::ifstream frames(out, std::ios::binary);
    const std::size_t lumaSize = std::size_t(video.width) * std::size_t(video.height);
    // Two quarter-size chroma planes follow the luma: 4 x 2 pixels take 8 + 2 + 2 = 12 bytes, of
    // which the first 8 are kept.
    const std::size_t frameSize = lumaSize * 3 / 2;
    Data frame(frameSize);
    while (frames.read(reinterpret_cast<char*>(frame.data()), std::streamsize(frameSize))) {
        video.lumaFrames.emplace_back(frame.begin(), frame.begin() + std::ptrdiff_t(lumaSize));
    }
    return video;
}

}  // namespace quorvel::test
