/*
 * Runs ffmpeg with x264 settings derived from the same tuning as our encoder, pinned to the given
 * cores, and turns what it leaves behind into figures. runReference counts frames from ffmpeg's
 * progress text, CPU from finished child processes and bits from the file size.
 * runReferenceQuality stores the encoder's input and the decoded stream as raw NV12 and compares
 * them by frame index, or with the X server's picture while the page is still. Both block until
 * ffmpeg has ended and leave the page paused. Their temporary files are named by process id alone,
 * so two runs in one process must not overlap.
 */
#include "bench/streaming_bench/reference_run.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "Quorvel_Companion/streaming/screen_streamer.h"
#include "bench/streaming_bench/common.h"
#include "bench/streaming_bench/luma_psnr.h"
#include "bench/support/process_usage.h"
#include "bench/support/statistics.h"
#include "platform/linux/x264/x264_compression_service.h"

namespace quorvel::bench {
namespace {

// The x264 options of ours that ffmpeg's libx264 wrapper takes as -x264-params.
std::string x264Params(const X264CompressionService::Tuning& t, int threads) {
    // An unset cabac counts as on, so no-cabac is added only when the tuning turns it off
    // explicitly.
    return "aq-mode=0:psy=0:weightp=0:subme=0:scenecut=0:bframes=0:keyint=600:sliced-threads=1:8x8dct=1:"
           "threads=" +
           std::to_string(threads) + (t.cabac.value_or(true) ? "" : ":no-cabac=1");
}

// Grabs `secondsLong` of the screen (an input option, so it holds for every output).
std::string ffmpegInput(const std::string& display, int w, int h, double secondsLong) {
    // The pointer is not drawn, as the X server's picture lacks it too, and -nostdin keeps ffmpeg
    // from reading the bench's own stdin. The fragment ends in a space, like the other helpers',
    // so that callers can join them directly.
    return "ffmpeg -hide_banner -nostdin -loglevel error -f x11grab -draw_mouse 0 -framerate 60 "
           "-video_size " +
           std::to_string(w) + "x" + std::to_string(h) + " -t " + std::to_string(secondsLong) + " -i " +
           display + "+0,0 ";
}

// CRF capped by a VBV at `bitrate`, or (`bitrate` 0) a fixed quantiser.
std::string ffmpegEncoder(const X264CompressionService::Tuning& t, int threads, std::int64_t bitrate) {
    // A buffer equal to the rate lets the VBV hold one second of bits. With `bitrate` 8000000 this
    // gives "-crf 20 -maxrate 8000000 -bufsize 8000000", with 0 just "-qp 18".
    const std::string rate = bitrate > 0
                                 ? "-crf " + std::to_string(referenceRateFactor) + " -maxrate " +
                                       std::to_string(bitrate) + " -bufsize " + std::to_string(bitrate)
                                 : "-qp " + std::to_string(referenceQuantiser);
    return "-pix_fmt nv12 -c:v libx264 -preset " + t.preset + " -tune zerolatency " + rate +
           " -x264-params " + x264Params(t, threads) + " ";
}

// Luma planes of NV12 frames in a raw file.
std::vector<std::vector<std::uint8_t>> readLuma(const std::string& path, int w, int h) {
    std::vector<std::vector<std::uint8_t>> frames;
    std::ifstream in(path, std::ios::binary);
    const std::size_t luma = std::size_t(w) * std::size_t(h);
    // NV12 carries half as many chroma bytes as luma bytes. They are read only to reach the next
    // frame.
    std::vector<char> chroma(luma / 2);
    while (true) {
        std::vector<std::uint8_t> y(luma);
        // A frame cut short at the end of the file is dropped, and a file that cannot be opened
        // gives no frames at all.
        if (!in.read(reinterpret_cast<char*>(y.data()), std::streamsize(luma))) break;
        if (!in.read(chroma.data(), std::streamsize(chroma.size()))) break;
        frames.push_back(std::move(y));
    }
    return frames;
}

}  // namespace

Reference runReference(const std::string& display, const std::string& cores, int w, int h, int threads,
                       std::int64_t bitrate, double measureSeconds, TextPage& content) {
    // Encoded at the size ours is (a large screen is scaled down), with the same filter.
    const auto size = ScreenStreamer::captureSize(w, h, 1);
    const auto tuning = X264CompressionService::tuningFor(threads, std::int64_t(size.width) * size.height);
    const std::string scale = size.width == w && size.height == h
                                  ? ""
                                  : "-vf scale=" + std::to_string(size.width) + ":" +
                                        std::to_string(size.height) + ":flags=bilinear ";
    // Passed to ffmpeg as -t and used again as the divisor of the frame rate, so both must stay
    // the same value: with `measureSeconds` 5, 360 frames over 6 s are 60 fps.
    const double total = measureSeconds + 1;
    const std::string out = "/tmp/streaming_bench_" + std::to_string(getpid()) + ".h264";
    // -stats keeps the progress lines coming despite -loglevel error. They go to stderr, which
    // 2>&1 sends into the pipe read below.
    const std::string cmd = "taskset -c " + cores + " " + ffmpegInput(display, w, h, total) + scale +
                            ffmpegEncoder(tuning, threads, bitrate) + "-stats -f h264 -y " + out + " 2>&1";
    content.pause(false);
    const double cpu0 = cpuSeconds(RUSAGE_CHILDREN);
    const auto t0 = Clock::now();
    FILE* p = popen(cmd.c_str(), "r");
    std::string text;
    char buf[4096];
    std::size_t n;
    while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    // RUSAGE_CHILDREN covers only children that have been waited for, so the CPU time must be read
    // after pclose.
    if (p) pclose(p);
    const double elapsed = seconds(Clock::now() - t0);
    const double cpu = cpuSeconds(RUSAGE_CHILDREN) - cpu0;
    content.pause(true);
    (void)elapsed;
    long frames = 0;
    // Progress is reported repeatedly with a running total, so the last "frame=" wins. The strspn
    // skips the padding: "frame=  360" gives 360.
    for (std::size_t at = text.find("frame="); at != std::string::npos; at = text.find("frame=", at + 1)) {
        frames = std::atol(text.c_str() + at + 6 + std::strspn(text.c_str() + at + 6, " "));
    }
    Reference r;
    std::ifstream file(out, std::ios::binary | std::ios::ate);
    // Opened at its end, the file tells its size as its position.
    const double fileBits = file ? double(file.tellg()) * 8 : NAN;
    std::remove(out.c_str());
    // Without a frame count, as when ffmpeg failed to start, the figures stay NAN instead of being
    // divided by zero. CPU is scaled to milliseconds: 3 s over 360 frames is about 8.3 ms each.
    if (frames > 0) {
        r.fps = double(frames) / total;
        r.cpuPerFrame = cpu / double(frames) * 1000.0;
        r.bitsPerFrame = fileBits / double(frames);
    }
    return r;
}

ReferenceQuality runReferenceQuality(const std::string& display, const std::string& cores, int w, int h,
                                     int threads, std::int64_t bitrate, TextPage& content,
                                     const ScreenPicture& screen) {
    // Unlike runReference this encodes at the full `w` x `h`, because compare() accepts only
    // pictures of the screen's own size.
    const auto tuning = X264CompressionService::tuningFor(threads, std::int64_t(w) * h);
    const std::string base = "/tmp/streaming_bench_" + std::to_string(getpid());
    // Each frame's Y PSNR against its own input; `still` gets the decoded frames 30 (500 ms
    // in) and the last.
    const auto encode = [&](double secondsLong, std::vector<Yuv420>* still) {
        // The conversion to NV12 comes before the split, so the raw file holds exactly what the
        // encoder was given. Passthrough on both outputs neither repeats nor drops frames to fit a
        // rate, which keeps frame i of one file matched to frame i of the other.
        const std::string cmd =
            "taskset -c " + cores + " " + ffmpegInput(display, w, h, secondsLong) +
            "-filter_complex 'scale=out_color_matrix=bt709:out_range=tv,format=nv12,split[a][b]' -map "
            "'[a]' " +
            ffmpegEncoder(tuning, threads, bitrate) + "-fps_mode passthrough -f h264 -y " + base +
            ".h264 -map '[b]' -fps_mode passthrough -f rawvideo -pix_fmt nv12 -y " + base +
            ".src >/dev/null 2>&1";
        // The exit status is not used: missing output shows up below as empty frame lists.
        [[maybe_unused]] int rc = std::system(cmd.c_str());
        const std::string dec = "ffmpeg -hide_banner -nostdin -loglevel error -i " + base +
                                ".h264 -fps_mode passthrough -f rawvideo -pix_fmt nv12 -y " + base +
                                ".dec >/dev/null 2>&1";
        rc = std::system(dec.c_str());
        auto src = readLuma(base + ".src", w, h);
        auto out = readLuma(base + ".dec", w, h);
        std::vector<double> values;
        // Stops at the shorter file, so a frame without a partner is left out.
        for (std::size_t i = 0; i < std::min(src.size(), out.size()); ++i)
            values.push_back(psnr(out[i].data(), w, src[i].data(), w, w, h));
        if (still) {
            const std::size_t frameBytes = std::size_t(w) * std::size_t(h) * 3 / 2;
            std::ifstream in(base + ".dec", std::ios::binary | std::ios::ate);
            const std::size_t count = in ? std::size_t(in.tellg()) / frameBytes : 0;
            std::vector<std::uint8_t> nv12(frameBytes);
            // Two seconds at 60 fps give 120 frames, so indices 30 and 119. With no frames `count
            // - 1` wraps around, which the test on `count` below catches.
            for (std::size_t index : {std::size_t(30), count - 1}) {
                if (count == 0 || index >= count) {
                    // An empty picture keeps the slot, so still[0] is always the early frame and
                    // still[1] the last; compare() turns it into NaN.
                    still->emplace_back();
                    continue;
                }
                in.seekg(std::streamoff(index * frameBytes));
                in.read(reinterpret_cast<char*>(nv12.data()), std::streamsize(frameBytes));
                still->push_back(Yuv420::ofNv12(nv12.data(), w, h));
            }
        }
        // Removed last, since the .dec file is read twice above.
        for (const char* ext : {".h264", ".src", ".dec"}) std::remove((base + ext).c_str());
        return values;
    };
    ReferenceQuality q;
    // `screen` must show the page as it stands here: any scrolling since it was grabbed would
    // count as coding error.
    content.pause(true);
    std::vector<Yuv420> still;
    encode(2.0, &still);
    if (still.size() == 2) {
        q.connect = compare(still[0], screen);
        q.settled = compare(still[1], screen);
    }
    content.pause(false);
    const auto moving = encode(1.5, nullptr);
    content.pause(true);
    q.moving = percentile(moving, 0.5);
    return q;
}

}  // namespace quorvel::bench
