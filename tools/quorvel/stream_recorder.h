#pragma once

// Writes the companion's stream to an MP4 or Matroska file through libavformat,
// without re-encoding: each packet's length-prefixed NAL units go in as they are,
// with an avcC record made from the first keyframe's SPS and PPS. Sound, when asked
// for, is 48 kHz stereo 16-bit PCM, which only Matroska carries.
//
// The file is written under a hidden temporary name beside the target, which no other
// user can guess, and renamed into place by finish(); a recorder destroyed before
// that leaves nothing behind.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "kit/wire/bytes.h"
#include "kit/wire/video_packet.h"

struct AVFormatContext;
struct AVPacket;
struct AVStream;

namespace quorvel {

class RecorderError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class StreamRecorder {
public:
    enum class Container { mp4, matroska };

    // The container follows the extension (.mp4, .m4v, .mov; .mkv, .mka); throws
    // RecorderError for another one, or for sound in MP4.
    static Container containerFor(const std::string& path, bool audio);

    StreamRecorder(std::string path, bool audio);
    ~StreamRecorder();
    StreamRecorder(const StreamRecorder&) = delete;
    StreamRecorder& operator=(const StreamRecorder&) = delete;

    // Adds a video packet. Packets before the first keyframe are skipped (false);
    // the first keyframe opens the file. Throws RecorderError.
    bool addVideo(const VideoPacket& packet);

    // Adds an audio payload that arrived at `arrivalMicros` on the video packets'
    // clock. Ignored until the first keyframe or when recording without sound.
    void addAudio(ByteView payload, std::uint64_t arrivalMicros);

    // Writes the index and moves the file into place. The last frame lasts until
    // `endMicros` (on the video packets' clock), so a still screen at the end is held
    // for as long as it was recorded; without it, as long as the frame before it.
    // Throws RecorderError; without a keyframe there is nothing to write and it
    // throws too.
    void finish(std::optional<std::uint64_t> endMicros = std::nullopt);

    int videoFrames() const { return videoFrames_; }
    bool started() const { return context_ != nullptr; }
    // After finish: how long the video lasts, and how long its last frame is shown.
    std::int64_t durationMicros() const { return durationMicros_; }
    std::int64_t lastFrameMicros() const { return lastFrameMicros_; }

private:
    void open(const VideoPacket& keyframe);
    void write(AVPacket* packet, AVStream* stream);
    // Writes the held video packet, shown for `durationMicros`.
    void writeHeld(std::int64_t durationMicros);

    std::string path_;
    std::string temporary_;
    Container container_;
    bool audio_;
    AVFormatContext* context_ = nullptr;
    AVStream* video_ = nullptr;
    AVStream* sound_ = nullptr;
    std::uint64_t firstTimestamp_ = 0;
    std::int64_t lastVideoPts_ = -1;
    // A frame's length is known when the next one comes, so each video packet is held
    // until then (or until finish).
    AVPacket* held_ = nullptr;
    std::int64_t heldPts_ = 0;
    std::int64_t lastInterval_ = 0;
    std::int64_t durationMicros_ = 0;
    std::int64_t lastFrameMicros_ = 0;
    std::int64_t audioSamples_ = 0;
    std::int64_t audioStart_ = -1;
    int videoFrames_ = 0;
    bool finished_ = false;
};

}  // namespace quorvel
