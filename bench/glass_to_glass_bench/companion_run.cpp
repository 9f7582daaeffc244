/*
 * Runs the companion on a given display and measures it through a client session on the same
 * machine, so that one clock times both ends. measureCompanion() reads the pairing code out of the
 * companion's log, connects and warms up the decoder. It then runs the requested stages in order:
 * drawn counters, clicks on a patch, both again during file transfers, and a soak. Helper threads
 * draw, repaint or send files, while the calling thread receives and decodes. An exception becomes
 * the result's error text, beside the samples already taken.
 */
#include "bench/glass_to_glass_bench/companion_run.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "bench/glass_to_glass_bench/child_process.h"
#include "bench/glass_to_glass_bench/counter_drawer.h"
#include "bench/support/process_usage.h"
#include "kit/pairing/pairing_code.h"
#include "kit/wire/input_event.h"
#include "kit/wire/payloads.h"
#include "kit/wire/uuid.h"
#include "kit/wire/video_packet.h"
#include "tools/quorvel/client_session.h"
#include "tools/quorvel/file_sender.h"
#include "tools/quorvel/h264_decoder.h"

// After the wire headers: Xlib defines names they use (KeyPress, None).
#include <X11/Xlib.h>

namespace quorvel::bench {
namespace {

using namespace std::chrono_literals;

// A small window of its own X connection and thread that turns white or black at
// each button press on it (the "photon" of input to photon).
class ClickPatch {
public:
    ClickPatch(const std::string& displayName, int x, int y, int size) : size_(size) {
        display_ = XOpenDisplay(displayName.c_str());
        XSetWindowAttributes a{};
        // Keeps a window manager from moving or framing the patch, whose colour is later read at
        // fixed coordinates.
        a.override_redirect = True;
        a.background_pixel = 0x000000;
        window_ =
            XCreateWindow(display_, DefaultRootWindow(display_), x, y, unsigned(size), unsigned(size), 0,
                          CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
        XSelectInput(display_, window_, ButtonPressMask);
        XMapRaised(display_, window_);
        // Pushes the requests out before the thread starts; from then until the join only that
        // thread uses display_.
        XSync(display_, False);
        thread_ = std::thread([this] {
            bool white = false;
            while (!stop_) {
                // Polling instead of blocking in XNextEvent lets the loop notice stop_. The 1 ms
                // sleep can make a press look about that much later.
                while (XPending(display_)) {
                    XEvent e;
                    XNextEvent(display_, &e);
                    if (e.type != ButtonPress) continue;
                    // Stamped before the repaint, so the press time leaves out the drawing.
                    lastPress_ = Clock::now().time_since_epoch().count();
                    white = !white;
                    XSetWindowBackground(display_, window_, white ? 0xFFFFFF : 0x000000);
                    // A new background shows only once the window is cleared with it.
                    XClearWindow(display_, window_);
                    XSync(display_, False);
                }
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    ~ClickPatch() {
        stop_ = true;
        thread_.join();
        XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }

    // When the latest press reached this window, if that was at or after `since`.
    std::optional<Clock::time_point> pressedSince(Clock::time_point since) const {
        // Before the first press the stored 0 is the clock's epoch, which lies before a `since`
        // taken during the run, so the answer is empty.
        Clock::time_point at{Clock::duration(lastPress_.load())};
        if (at < since) return std::nullopt;
        return at;
    }

private:
    Display* display_;
    Window window_;
    int size_;
    std::atomic<Clock::rep> lastPress_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

Result measureCompanion(const std::string& displayName, int width, int height, const std::string& cores,
                        int frames, const std::filesystem::path& dir, bool withInput, bool withLoad,
                        int soakSeconds) {
    Result result;
    auto home = dir / "companion";
    std::filesystem::create_directories(home / "run");
    // An XDG runtime directory has to be accessible to its owner alone.
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
    std::string log = (dir / "companion.log").string();
    std::string missing = "unix:path=" + (dir / "no-bus").string();
    // taskset replaces itself with the program it starts, so companion.pid is the companion's own.
    // The signal below and the soak's memory readings rely on that.
    Child companion = spawn(
        {"taskset", "-c", cores, std::string(QUORVEL_BINARY_DIR) + "/Quorvel_Companion/quorvel-companion",
         "--headless", "--show-invite"},
        {"DISPLAY=" + displayName, "HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string(),
         "XDG_CACHE_HOME=" + (home / ".cache").string(), "XDG_RUNTIME_DIR=" + (home / "run").string(),
         "DBUS_SESSION_BUS_ADDRESS=" + missing, "DBUS_SYSTEM_BUS_ADDRESS=" + missing},
        log, false);
    std::optional<quorvel::Data> secret;
    std::regex code("enter this code: ([0-9A-Z-]{32})");
    bool reset = false;
    // 200 rounds with 50 ms between them give the companion about 10 s to show its code.
    for (int i = 0; i < 200 && !secret; ++i) {
        std::smatch m;
        // The match holds iterators into this string, so it must stay unchanged until the code has
        // been parsed.
        std::string text = readFile(log);
        // No session bus, so no keyring: the companion waits for one rather than replace
        // a paired phone's code. A reset (what --reset-pairing sends) gives it one now.
        if (!reset && text.find("once the keyring gives the stored secret") != std::string::npos) {
            ::kill(companion.pid, SIGUSR1);
            // The log keeps the phrase, so without this flag every later round would signal again.
            reset = true;
        }
        if (std::regex_search(text, m, code) && text.find("Waiting for") != std::string::npos)
            secret = quorvel::PairingCode::parse(m[1].str());
        else
            std::this_thread::sleep_for(50ms);
    }
    if (!secret) {
        result.error = "the companion did not start: " + readFile(log) + readFile(log + ".err");
        companion.stop();
        return result;
    }
    try {
        auto session = quorvel::ClientSession::connect(
            {asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 52710)}, *secret, 10s, "bench");
        session->keepMedia(true);
        session->hello("bench", 10s);
        Drawer drawer(displayName, width, height);
        std::atomic<bool> stop{false};
        // Let the stream settle (first keyframe, the encoder's start) before stamping.
        quorvel::H264Decoder decoder(2);
        // Pictures are thrown away here, but the frames still go through the decoder because later
        // ones build on them.
        auto warm = Clock::now() + 1500ms;
        while (Clock::now() < warm) {
            auto m = session->next(100ms);
            if (m && m->kind == quorvel::rawValue(quorvel::MessageKind::videoFrame))
                decoder.decode(quorvel::VideoPacket::decode(m->data));
        }
        auto lastRequest = Clock::now();
        // Decodes one message if it is a video frame; the picture, if one completed.
        auto decodeNext = [&](std::chrono::milliseconds wait) -> std::optional<quorvel::DecodedPicture> {
            auto m = session->next(wait);
            if (!m || m->kind != quorvel::rawValue(quorvel::MessageKind::videoFrame)) return std::nullopt;
            auto picture = decoder.decode(quorvel::VideoPacket::decode(m->data));
            // Checked when a video frame arrives, and at most one request per 500 ms: after one at
            // 0 ms, a frame at 300 ms asks for nothing and one at 510 ms asks again.
            if (decoder.needsKeyframe() && Clock::now() - lastRequest > 500ms) {
                session->send(quorvel::MessageKind::requestKeyframe);
                lastRequest = Clock::now();
            }
            return picture;
        };
        // Draws counters on a second thread while this one decodes, reads the counter back from
        // each picture and lets the drawer turn it into a latency. `until` may be null; once it
        // becomes true the round ends early.
        auto glass = [&](Drawer& drawer, int count, std::vector<double>& samples,
                         const std::atomic<bool>* until) {
            std::atomic<bool> stop{false};
            std::thread drawing([&] { drawer.run(count, stop); });
            // 17 ms is just over one 60 Hz frame, and 1500 ms is left for late pictures: 60 frames
            // get 2520 ms.
            auto end = Clock::now() + std::chrono::milliseconds(count * 17 + 1500);
            while (Clock::now() < end && !(until && *until)) {
                auto picture = decodeNext(100ms);
                if (!picture) continue;
                // Taken before the counter is read, so the search through the picture does not
                // count as latency.
                auto at = Clock::now();
                const AVFrame* f = picture->frame();
                if (auto c = readCounter(f->data[0], f->linesize[0], f->width, width))
                    if (auto ms = drawer.seen(*c, at)) samples.push_back(*ms);
            }
            stop = true;
            drawing.join();
        };
        // No frames: the soak alone.
        if (frames > 0) {
            glass(drawer, frames, result.samples, nullptr);
            result.drawn = frames;
        }
        if (frames > 0 && withInput) {
            // Input to photon: a click on the patch, until a decoded picture shows its new colour.
            Blocks blocks(width);
            // With a block size of 40 the patch is 80 pixels square, clicked 40 pixels in from its
            // corner and sampled 20 pixels in.
            int patchX = blocks.x0, patchY = blocks.y0 + 3 * blocks.size, patchSize = 2 * blocks.size;
            ClickPatch patch(displayName, patchX, patchY, patchSize);
            std::this_thread::sleep_for(200ms);
            // The position is sent as fractions of the display. The clicks carry none, so this one
            // move aims all those on the patch.
            session->sendJson(quorvel::MessageKind::input, quorvel::InputEvent{quorvel::InputEvents::MoveTo{
                                                               double(patchX + patchSize / 2) / width,
                                                               double(patchY + patchSize / 2) / height}});
            auto patchIsWhite = [&](const AVFrame* f) {
                // The picture may be smaller than the display: at 1280 for 1920, display x 300 is
                // read at 200. One factor serves both axes, so the aspect ratio must match.
                double scale = double(f->width) / width;
                // Up and left of the click point: the pointer drawn into the picture hangs
                // down and right from there.
                int x = int((patchX + patchSize / 4) * scale), y = int((patchY + patchSize / 4) * scale);
                // Plane 0 is brightness, and its rows are linesize bytes apart, which can exceed
                // the width. 128 splits black from white.
                return f->data[0][y * f->linesize[0] + x] > 128;
            };
            std::optional<bool> shown;  // the patch in the newest decoded picture
            // Each click should flip the patch, so the wait is for the opposite of the colour last
            // seen. Both calls share `shown`, and `until` is checked between clicks only, so a
            // click already sent runs to its end.
            auto clicks = [&](int count, std::vector<double>& samples, std::vector<double>& delays,
                              const std::atomic<bool>* until) {
                for (int click = 0; click < count && !(until && *until); ++click) {
                    // Drain what is queued (the previous change may still be arriving), then
                    // click and wait for the other colour.
                    auto settle = Clock::now() + 100ms;
                    while (Clock::now() < settle)
                        if (auto picture = decodeNext(10ms)) shown = patchIsWhite(picture->frame());
                    // With no picture decoded yet there is no colour to compare with; the turn is
                    // used up without a click.
                    if (!shown) continue;
                    bool want = !*shown;
                    auto sent = Clock::now();
                    session->sendJson(quorvel::MessageKind::input,
                                      quorvel::InputEvent{quorvel::InputEvents::Click{}});
                    // A change not seen within 2 s leaves no sample, and the next turn starts from
                    // whatever colour is then shown.
                    auto giveUp = sent + 2s;
                    while (Clock::now() < giveUp) {
                        auto picture = decodeNext(100ms);
                        if (!picture) continue;
                        shown = patchIsWhite(picture->frame());
                        if (*shown == want) {
                            samples.push_back(
                                std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
                            // The press time splits off the input's share of the delay. A press
                            // older than this click is refused, so delays can hold fewer entries
                            // than samples.
                            if (auto pressed = patch.pressedSince(sent))
                                delays.push_back(
                                    std::chrono::duration<double, std::milli>(*pressed - sent).count());
                            break;
                        }
                    }
                    // Pauses of 0, 7, 14, 21, 28, 35, 2 ms and so on keep the clicks from locking
                    // onto one phase of the frame interval.
                    std::this_thread::sleep_for(std::chrono::milliseconds((click * 7) % 40));
                }
            };
            clicks(60, result.inputSamples, result.inputDelays, nullptr);

            // Mixed load: 1 GiB files one after another through the same connection (as the
            // client sends one: at most its window of 256 KiB chunks waiting), meanwhile the
            // counter and the clicks. One file lasts about 2 s, about 60 frames, whose p99 would
            // be their slowest one: loadFiles of them give the percentile some frames.
            if (withLoad) {
                std::atomic<bool> fileDone{false};
                auto fileStart = Clock::now();
                // Sends from this thread while the main one receives and clicks, so the session is
                // used from two threads at once.
                std::thread sender([&] {
                    constexpr std::int64_t size = 1ll << 30;
                    quorvel::Data chunk(256 * 1024, 0x5A);
                    for (int file = 0; file < loadFiles; ++file) {
                        const auto id = quorvel::Uuid::random();
                        session->sendJson(quorvel::MessageKind::fileStart,
                                          quorvel::FileOffer{id, "load.bin", size});
                        // 1 GiB is exactly 4096 chunks of 256 KiB, so the bytes sent match the
                        // size offered. A chunk size that does not divide it would send too many.
                        for (std::int64_t sent = 0; sent < size; sent += std::int64_t(chunk.size())) {
                            // Without this wait the loop would queue file data faster than the
                            // connection drains it.
                            while (session->queuedSends() >= quorvel::FileSender::maxQueuedChunks)
                                std::this_thread::sleep_for(1ms);
                            session->send(quorvel::MessageKind::fileChunk, chunk);
                        }
                        session->sendJson(quorvel::MessageKind::fileEnd, quorvel::FileEnd{id});
                    }
                    while (session->queuedSends() > 0) std::this_thread::sleep_for(1ms);
                    // Covers all loadFiles files, up to the moment the send queue is empty. The
                    // main thread may read it only after the join.
                    result.fileSeconds = std::chrono::duration<double>(Clock::now() - fileStart).count();
                    fileDone = true;
                });
                // Short rounds alternate, so both measurements get samples spread over the whole
                // transfer.
                while (!fileDone) {
                    clicks(8, result.loadedInputSamples, result.loadedInputDelays, &fileDone);
                    glass(drawer, 60, result.loadedSamples, &fileDone);
                }
                sender.join();
            }
        }

        // Soak: changing content at 60 Hz and a click every 2 s, for soakSeconds.
        if (soakSeconds > 0) {
            std::atomic<bool> stop{false};
            // 600 frames last about 10 s at 60 Hz, so the run is repeated until the soak ends.
            std::thread drawing([&] {
                while (!stop) drawer.run(600, stop);
            });
            auto start = Clock::now(), lastFrame = Clock::now(), lastClick = Clock::now();
            // One row per 10 s; a soak of 25 s gives rows at 10 and 20, and its last 5 s appear in
            // none.
            auto nextRow = start + 10s;
            double maxGap = 0;
            std::size_t count = 0;
            while (Clock::now() < start + std::chrono::seconds(soakSeconds)) {
                // The short wait keeps clicks and rows on time even when no frames arrive.
                auto m = session->next(50ms);
                auto now = Clock::now();
                if (m && m->kind == quorvel::rawValue(quorvel::MessageKind::videoFrame)) {
                    // Measures arrivals, not finished pictures. A gap counts in the row during
                    // which it ends, since lastFrame carries over from row to row.
                    maxGap =
                        std::max(maxGap, std::chrono::duration<double, std::milli>(now - lastFrame).count());
                    lastFrame = now;
                    ++count;
                    decoder.decode(quorvel::VideoPacket::decode(m->data));
                }
                // These clicks are not timed; the patch window is already gone, and they only keep
                // input flowing.
                if (now - lastClick > 2s) {
                    session->sendJson(quorvel::MessageKind::input,
                                      quorvel::InputEvent{quorvel::InputEvents::Click{}});
                    lastClick = now;
                }
                if (now >= nextRow) {
                    result.soak.push_back(
                        {int(std::chrono::duration_cast<std::chrono::seconds>(now - start).count()),
                         residentMegabytes(companion.pid).value_or(0), maxGap, count});
                    maxGap = 0;
                    count = 0;
                    // Advancing from the planned time, not from now, keeps late rows from shifting
                    // the following ones.
                    nextRow += 10s;
                }
            }
            stop = true;
            drawing.join();
        }
        session->close();
    } catch (const std::exception& e) {
        result.error = e.what();
    }
    // Reached after an exception too, so the companion does not outlive the measurement.
    companion.stop();
    return result;
}

}  // namespace quorvel::bench
