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

namespace quorvel::bench {

using namespace std::chrono_literals;

Result measureFfmpeg(const std::string& displayName, int width, int height, const std::string& cores,
                     int threads, int frames, const std::filesystem::path& dir) {
    Result result;
    std::string port = "52790";
    std::string log = (dir / "reference").string();
    Child reader =
        spawn({"ffmpeg", "-loglevel", "error",      "-threads", "1",
               "-flags", "low_delay", "-probesize", "500000",   "-analyzeduration",
               "500000", "-f",        "mpegts",     "-i",       "tcp://127.0.0.1:" + port + "?listen=1",
               "-f",     "rawvideo",  "-pix_fmt",   "gray",     "pipe:1"},
              {}, log + "-reader", true);
    std::this_thread::sleep_for(300ms);
    // libx264 with the companion's settings.
    Child grabber = spawn({"taskset",
                           "-c",
                           cores,
                           "ffmpeg",
                           "-loglevel",
                           "error",
                           "-f",
                           "x11grab",
                           "-framerate",
                           "60",
                           "-video_size",
                           std::to_string(width) + "x" + std::to_string(height),
                           "-i",
                           displayName,
                           "-c:v",
                           "libx264",
                           "-preset",
                           "superfast",
                           "-tune",
                           "zerolatency",
                           "-threads",
                           std::to_string(threads),
                           "-bf",
                           "0",
                           "-g",
                           "600",
                           "-crf",
                           "20",
                           "-maxrate",
                           "4M",
                           "-bufsize",
                           "2M",
                           "-pix_fmt",
                           "yuv420p",
                           "-x264-params",
                           "sliced-threads=1:subme=0:weightp=0:scenecut=0:psy=0:aq-mode=0",
                           "-flush_packets",
                           "1",
                           "-muxdelay",
                           "0",
                           "-muxpreload",
                           "0",
                           "-f",
                           "mpegts",
                           "tcp://127.0.0.1:" + port},
                          {"DISPLAY=" + displayName}, log + "-grabber", false);
    Drawer drawer(displayName, width, height);
    std::atomic<bool> stop{false};
    std::vector<std::uint8_t> frame(std::size_t(width) * std::size_t(height));
    std::size_t filled = 0;
    auto readFrames = [&](Clock::time_point until, bool measure) {
        while (Clock::now() < until) {
            pollfd p{reader.out, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            ssize_t n = ::read(reader.out, frame.data() + filled, frame.size() - filled);
            if (n <= 0) return false;
            filled += std::size_t(n);
            if (filled < frame.size()) continue;
            filled = 0;
            if (!measure) continue;
            auto at = Clock::now();
            if (auto c = readCounter(frame.data(), width, width, width))
                if (auto ms = drawer.seen(*c, at)) result.samples.push_back(*ms);
        }
        return true;
    };
    if (!readFrames(Clock::now() + 2500ms, false))
        result.error = "the ffmpeg reader ended: " + readFile(log + "-reader.err");
    if (result.error.empty()) {
        std::thread drawing([&] { drawer.run(frames, stop); });
        readFrames(Clock::now() + std::chrono::milliseconds(frames * 17 + 1500), true);
        stop = true;
        drawing.join();
        result.drawn = frames;
    }
    grabber.stop();
    reader.stop();
    if (result.samples.empty() && result.error.empty())
        result.error = "no frames: " + readFile(log + "-grabber.err") + readFile(log + "-reader.err");
    return result;
}

}  // namespace quorvel::bench
