/*
 * Runs GStreamer or ffmpeg as a screen-streaming peer and times how long a drawn counter takes to
 * come out of its decoder. Two builders turn one shared tuning into command lines for a receiver
 * and a sender, which meet on a loopback TCP port. The receiver has to start first because it is
 * the listening end. Raw grey frames then come back through its stdout pipe, where a read loop
 * cuts the byte stream into pictures and matches each counter it finds with the drawer that put it
 * on screen.
 */
#include "bench/glass_to_glass_bench/reference_run.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "bench/glass_to_glass_bench/child_process.h"
#include "bench/glass_to_glass_bench/counter_drawer.h"
#include "platform/linux/x264/x264_compression_service.h"

namespace quorvel::bench {
namespace {

using namespace std::chrono_literals;

// Both ends of either pipeline use this one port, so two runs cannot overlap on a machine.
constexpr const char* kPort = "52790";
constexpr const char* kQuantiser = "20";

// The x264 options of the companion that neither peer sets by a name of its own.
std::string x264Options() {
    // One colon-separated string serves both encoders: GStreamer takes it as option-string, ffmpeg
    // inside -x264-params. A change here therefore reaches both peers.
    return "subme=0:weightp=0:scenecut=0:psy=0:aq-mode=0";
}

struct Pipeline {
    std::vector<std::string> receiver, sender;
};

Pipeline gstreamer(const std::string& displayName, const X264CompressionService::Tuning& tuning,
                   int threads) {
    Pipeline p;
    // The caps are spelled out because the TCP stream carries RTP packets without describing them.
    // sync=false makes fdsink write each picture at once instead of waiting for its timestamp,
    // which would add to the latency.
    p.receiver = {"gst-launch-1.0", "-q", "tcpserversrc", "host=127.0.0.1", std::string("port=") + kPort, "!",
                  "application/x-rtp-stream,media=video,clock-rate=90000,encoding-name=H264,payload=96", "!",
                  "rtpstreamdepay", "!", "rtph264depay", "!",
                  // Two slice threads, as the companion's client decodes.
                  "avdec_h264", "max-threads=2", "thread-type=slice", "!", "videoconvert", "!",
                  "video/x-raw,format=GRAY8", "!", "fdsink", "fd=1", "sync=false"};
    // An unset tuning.cabac counts as on. config-interval=-1 repeats the parameter sets with every
    // IDR frame.
    p.sender = {"gst-launch-1.0",
                "-q",
                "ximagesrc",
                "display-name=" + displayName,
                "use-damage=false",
                "show-pointer=false",
                "!",
                "video/x-raw,framerate=60/1",
                "!",
                "videoconvert",
                "!",
                "video/x-raw,format=I420",
                "!",
                "x264enc",
                "tune=zerolatency",
                "speed-preset=" + tuning.preset,
                "pass=quant",
                std::string("quantizer=") + kQuantiser,
                "sliced-threads=true",
                "bframes=0",
                "threads=" + std::to_string(threads),
                "key-int-max=600",
                std::string("cabac=") + (tuning.cabac.value_or(true) ? "true" : "false"),
                "dct8x8=true",
                "option-string=" + x264Options(),
                "!",
                "video/x-h264,profile=high",
                "!",
                "h264parse",
                "!",
                "rtph264pay",
                "config-interval=-1",
                "pt=96",
                "!",
                "rtpstreampay",
                "!",
                "tcpclientsink",
                "host=127.0.0.1",
                std::string("port=") + kPort,
                "sync=false"};
    return p;
}

Pipeline ffmpeg(const std::string& displayName, int width, int height,
                const X264CompressionService::Tuning& tuning, int threads) {
    Pipeline p;
    // listen=1 makes this side the TCP server. passthrough keeps ffmpeg from duplicating or
    // dropping pictures to hold a constant rate.
    p.receiver = {"ffmpeg",
                  "-loglevel",
                  "error",
                  "-fflags",
                  "nobuffer",
                  "-flags",
                  "low_delay",
                  "-probesize",
                  "32",
                  "-analyzeduration",
                  "0",
                  "-threads",
                  "2",
                  "-thread_type",
                  "slice",
                  "-f",
                  "mpegts",
                  "-i",
                  std::string("tcp://127.0.0.1:") + kPort + "?listen=1",
                  "-fps_mode",
                  "passthrough",
                  "-f",
                  "rawvideo",
                  "-pix_fmt",
                  "gray",
                  "pipe:1"};
    // Without the forced keyframe at frame 60, the next would come at frame 600, 10 s in at 60 fps
    // and long after the 2.5 s warm-up. ":cabac=0" is added just when tuning.cabac holds false.
    p.sender = {
        "ffmpeg", "-loglevel", "error", "-f", "x11grab", "-draw_mouse", "0", "-framerate", "60",
        "-video_size", std::to_string(width) + "x" + std::to_string(height), "-i", displayName, "-c:v",
        "libx264", "-preset", tuning.preset, "-tune", "zerolatency", "-threads", std::to_string(threads),
        "-bf", "0", "-g", "600",
        // The reader does not buffer what it probes, so the stream's first keyframe
        // is lost to it: a second one 1 s in, within the warm-up.
        "-force_key_frames", "expr:eq(n,60)", "-qp", kQuantiser, "-pix_fmt", "yuv420p", "-x264-params",
        "sliced-threads=1:8x8dct=1:" + x264Options() + (tuning.cabac.value_or(true) ? "" : ":cabac=0"),
        "-flush_packets", "1", "-muxdelay", "0", "-muxpreload", "0", "-f", "mpegts",
        std::string("tcp://127.0.0.1:") + kPort};
    return p;
}

std::vector<std::string> pinned(const std::string& cores, std::vector<std::string> argv) {
    // taskset replaces itself with the program, so the child's process is the peer itself and its
    // threads inherit the cores.
    argv.insert(argv.begin(), {"taskset", "-c", cores});
    return argv;
}

}  // namespace

const char* nameOf(Peer peer) {
    return peer == Peer::gstreamer ? "GStreamer" : "ffmpeg";
}

Result measurePeer(Peer peer, const std::string& displayName, int width, int height, const Pinning& pinning,
                   int frames, const std::filesystem::path& dir) {
    Result result;
    // The cast widens before the multiplication, so the pixel count is computed in 64 bits.
    const auto tuning = X264CompressionService::tuningFor(pinning.cores, std::int64_t(width) * height);
    const Pipeline pipeline = peer == Peer::gstreamer
                                  ? gstreamer(displayName, tuning, tuning.threads)
                                  : ffmpeg(displayName, width, height, tuning, tuning.threads);
    std::string log = (dir / (std::string("reference-") + nameOf(peer))).string();
    Child reader = spawn(pinned(pinning.others, pipeline.receiver), {}, log + "-reader", true);
    // Time for the receiver to open its port; the sender connects as it starts and would fail if
    // nobody listened.
    std::this_thread::sleep_for(500ms);
    Child grabber =
        spawn(pinned(pinning.measured, pipeline.sender), {"DISPLAY=" + displayName}, log + "-grabber", false);
    Drawer drawer(displayName, width, height);
    std::atomic<bool> stop{false};
    // One byte per grey pixel: 1920x1080 gives 2073600 bytes a frame.
    std::vector<std::uint8_t> frame(std::size_t(width) * std::size_t(height));
    std::size_t filled = 0;
    // Returns false once the pipe ends or fails, true when the time is up. `filled` lives outside,
    // so a frame half read when the warm-up ends is completed by the measuring call; resetting it
    // there would shift every later picture.
    auto readFrames = [&](Clock::time_point until, bool measure) {
        while (Clock::now() < until) {
            // The 100 ms limit lets the loop check its deadline even when no picture arrives.
            pollfd p{reader.out, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            // A pipe read may return part of a frame. Asking for just the remainder keeps the next
            // frame's bytes out of this one.
            ssize_t n = ::read(reader.out, frame.data() + filled, frame.size() - filled);
            if (n <= 0) return false;
            filled += std::size_t(n);
            if (filled < frame.size()) continue;
            filled = 0;
            if (!measure) continue;
            // Taken before the counter is decoded, so that work does not count as latency.
            auto at = Clock::now();
            if (auto c = readCounter(frame.data(), width, width, width))
                if (auto ms = drawer.seen(*c, at)) result.samples.push_back(*ms);
        }
        return true;
    };
    // Warm-up: frames are read and dropped, which keeps the pipe from filling and stalling the
    // receiver.
    if (!readFrames(Clock::now() + 2500ms, false))
        result.error =
            std::string("the ") + nameOf(peer) + " receiver ended: " + readFile(log + "-reader.err");
    if (result.error.empty()) {
        std::thread drawing([&] { drawer.run(frames, stop); });
        // 17 ms is a 60 Hz frame rounded up, plus 1.5 s for late pictures: 600 frames give 11700
        // ms.
        readFrames(Clock::now() + std::chrono::milliseconds(frames * 17 + 1500), true);
        // Set before the join so the drawer can end early; the thread uses `drawer` and `stop` by
        // reference and must finish before they go.
        stop = true;
        drawing.join();
        result.drawn = frames;
    }
    grabber.stop();
    reader.stop();
    // Silence can come from either process, so both error logs are reported.
    if (result.samples.empty() && result.error.empty())
        result.error = "no frames: " + readFile(log + "-grabber.err") + readFile(log + "-reader.err");
    return result;
}

}  // namespace quorvel::bench
