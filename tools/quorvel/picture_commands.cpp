#include "tools/quorvel/picture_commands.h"

#include <algorithm>
#include <cmath>
#include <iomanip>

#include "tools/quorvel/command_session.h"
#include "tools/quorvel/command_support.h"
#include "tools/quorvel/commands.h"
#include "tools/quorvel/h264_decoder.h"
#include "tools/quorvel/stream_recorder.h"

namespace quorvel {

using std::chrono::milliseconds;

using Clock = std::chrono::steady_clock;

namespace {

// Decodes the stream until a picture; requests keyframes after errors. Then, since a
// still screen's keyframe is coarse and refinement frames of the same picture follow
// it for a moment, keeps decoding until `quiet` passes without a frame (at most
// `settle`), and returns the newest picture.
DecodedPicture settledPicture(CommandSession& s, milliseconds timeout, milliseconds quiet = milliseconds(400),
                              milliseconds settle = milliseconds(3000)) {
    H264Decoder decoder;
    s.session().keepMedia(true);
    s.session().send(MessageKind::requestKeyframe);
    const auto deadline = Clock::now() + timeout;
    while (true) {
        auto packet = s.session().nextVideoPacket(deadline);
        if (!packet)
            throw ClientError("no keyframe arrived from " + s.target().computer.name + " within " +
                              std::to_string(timeout.count() / 1000) +
                              " s; is screen recording allowed there?");
        const int errorsBefore = decoder.errors();
        if (auto picture = decoder.decode(*packet)) {
            DecodedPicture newest = std::move(*picture);
            const auto end = Clock::now() + settle;
            while (Clock::now() < end) {
                auto more = s.session().nextVideoPacket(std::min(end, Clock::now() + quiet));
                if (!more) break;  // quiet: the picture has settled
                if (auto next = decoder.decode(*more)) newest = std::move(*next);
            }
            return newest;
        }
        if (decoder.errors() > errorsBefore) s.session().send(MessageKind::requestKeyframe);
    }
}

}  // namespace

int runScreenshot(const ParsedCommand& c, ClientContext& ctx) {
    const std::string path = c.arguments[0];
    CommandSession s(c, ctx);
    const MacStatus status = s.hello();
    if (auto display = c.value("display"))
        s.selectDisplay(std::uint32_t(parseInteger(*display, "--display")), status);
    const auto picture = settledPicture(s, secondsOption(c, "keyframe-timeout", 10));
    writeFileAtomically(path, picture.png());
    *ctx.out << "Saved " << picture.width() << "x" << picture.height() << " screenshot to " << path << "\n";
    return 0;
}

int runRecord(const ParsedCommand& c, ClientContext& ctx) {
    const std::string path = c.arguments[0];
    const bool audio = c.has("audio");
    StreamRecorder recorder(path, audio);  // checks the name before connecting
    const auto limit = c.seconds("seconds");
    const milliseconds keyframeTimeout = secondsOption(c, "keyframe-timeout", 10);
    CommandSession s(c, ctx);
    const MacStatus status = s.hello();
    if (auto display = c.value("display"))
        s.selectDisplay(std::uint32_t(parseInteger(*display, "--display")), status);
    s.session().keepMedia(true);
    if (audio) s.session().sendJson(MessageKind::audioControl, AudioControl{true});
    s.session().send(MessageKind::requestKeyframe);
    const auto start = Clock::now();
    std::optional<Clock::time_point> firstKeyframeAt;
    std::uint64_t firstTimestamp = 0;  // of the first keyframe, on the companion's clock
    std::int64_t clockOffset = 0;      // companion microseconds minus ours
    const auto ourMicros = [] {
        return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
    };
    // The recording ends at --seconds, on Ctrl+C or when the connection ends (another
    // device took over, the companion stopped, the network failed); the file holds
    // what arrived until then in every case.
    std::optional<std::string> endedBy;
    try {
        while (!ctx.interrupted()) {
            const auto now = Clock::now();
            if (!firstKeyframeAt && now - start > keyframeTimeout)
                throw ClientError("no keyframe arrived from " + s.target().computer.name + " within " +
                                  std::to_string(keyframeTimeout.count() / 1000) +
                                  " s; nothing was recorded");
            if (firstKeyframeAt && limit && now - *firstKeyframeAt >= std::chrono::duration<double>(*limit))
                break;
            const auto packet = s.session().nextVideoPacket(now + milliseconds(100), [&](const auto& m) {
                if (m.kind != rawValue(MessageKind::audioPacket)) return;
                const std::int64_t at = ourMicros() + clockOffset;
                recorder.addAudio(m.data, at > 0 ? std::uint64_t(at) : 0);
            });
            if (!packet) continue;
            const bool wasStarted = recorder.started();
            recorder.addVideo(*packet);
            if (!wasStarted && recorder.started()) {
                firstKeyframeAt = Clock::now();
                firstTimestamp = packet->timestampMicros;
                clockOffset = std::int64_t(packet->timestampMicros) - ourMicros();
            }
        }
    } catch (const ConnectionLost& e) {
        if (!recorder.started()) throw ClientError(std::string(e.what()) + "; nothing was recorded");
        endedBy = e.what();
    } catch (const RecorderError& e) {
        throw ClientError(e.what());  // a file that could not be written is not kept
    }
    // Where the recording ends on the companion's clock: a still screen sends nothing,
    // so its last frame is held until then.
    std::uint64_t end = std::uint64_t(std::max<std::int64_t>(ourMicros() + clockOffset, 0));
    if (limit) end = std::min(end, firstTimestamp + std::uint64_t(std::llround(*limit * 1e6)));
    if (audio && !endedBy) {
        s.session().keepMedia(false);
        s.session().sendJson(MessageKind::audioControl, AudioControl{false});
        try {
            s.session().barrier(replyTimeout);  // the companion has turned the sound off
        } catch (const ClientError&) {
            // It stops the sound when we leave anyway.
        }
    }
    try {
        recorder.finish(end);
    } catch (const RecorderError& e) {
        throw ClientError(e.what());
    }
    // What the file holds.
    *ctx.out << "Recorded " << recorder.videoFrames() << " frames (" << std::fixed << std::setprecision(1)
             << double(recorder.durationMicros()) / 1e6 << " s";
    if (recorder.lastFrameMicros() >= 1'000'000)
        *ctx.out << ", the screen still for the last " << double(recorder.lastFrameMicros()) / 1e6 << " s";
    *ctx.out << ") to " << path << "\n";
    if (endedBy) {
        *ctx.err << "quorvel: " << *endedBy << "\n";
        return exitFailure;
    }
    return 0;
}

}  // namespace quorvel
