/*
 * Writes the companion's H.264 packets, and PCM sound if asked, into an MP4 or Matroska file
 * without encoding them again. The first keyframe opens the file and sets time zero; sound that
 * comes earlier is dropped. Video runs one frame behind, because a frame's duration is known only
 * when the next one arrives, and finish() writes the last. Data goes to a temporary file that
 * takes the real name only at the end of finish(); otherwise the destructor deletes it.
 */
#include "tools/quorvel/stream_recorder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "kit/wire/audio_stream.h"
#include "platform/linux/shared/replace_file.h"
#include "tools/quorvel/h264_stream.h"

namespace quorvel {
namespace {

std::string errorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

std::string lowerExtension(const std::string& path) {
    std::string ext = std::filesystem::path(path).extension().string();
    // Taking unsigned char matters: std::tolower is undefined for the negative values a plain char
    // can hold.
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return ext;
}

// The time base for positions counted in microseconds; av_rescale_q converts from it to whatever a
// stream uses.
constexpr AVRational microseconds{1, 1'000'000};

}  // namespace

// Goes by the extension in any case, so "clip.MOV" is written as MP4. Called from the constructor,
// it rejects a bad name or MP4 with sound before any file exists.
StreamRecorder::Container StreamRecorder::containerFor(const std::string& path, bool audio) {
    const std::string ext = lowerExtension(path);
    if (ext == ".mkv" || ext == ".mka") return Container::matroska;
    if (ext == ".mp4" || ext == ".m4v" || ext == ".mov") {
        if (audio)
            throw RecorderError("sound is recorded as PCM, which MP4 does not carry; record to a .mkv file");
        return Container::mp4;
    }
    throw RecorderError("cannot tell the format from \"" + path + "\"; name it .mp4 or .mkv");
}

// containerFor reads path_, so path_ must be declared before container_ in the class.
StreamRecorder::StreamRecorder(std::string path, bool audio)
    : path_(std::move(path)), container_(containerFor(path_, audio)), audio_(audio) {}

// Also cleans up after a failure part-way: a held frame, an open file and the temporary file are
// each released only if they exist.
StreamRecorder::~StreamRecorder() {
    av_packet_free(&held_);
    if (context_) {
        if (context_->pb) avio_closep(&context_->pb);
        avformat_free_context(context_);
    }
    if (!finished_ && !temporary_.empty()) ::unlink(temporary_.c_str());
}

// Needs a keyframe because the file header must carry the SPS and PPS and the picture size, and
// only parameter sets supply them.
void StreamRecorder::open(const VideoPacket& keyframe) {
    const auto record = H264Stream::avcC(keyframe.parameterSets);
    if (!record) throw RecorderError("the first keyframe carries no SPS and PPS");
    std::optional<H264Stream::Size> size;
    for (const auto& set : keyframe.parameterSets) {
        // The low five bits of the first byte are the NAL unit type, and 7 is an SPS: 0x67 & 0x1F
        // is 7.
        if (!set.empty() && (set[0] & 0x1F) == 7) size = H264Stream::spsSize(set);
    }
    if (!size) throw RecorderError("the stream's SPS does not read");

    // The file grows under a name no other user can guess; libavformat writes over it.
    const int fd = createTemporaryBeside(path_, temporary_);
    if (fd < 0) throw RecorderError("cannot write " + path_ + ": " + std::strerror(errno));
    ::fchmod(fd, withUmask(0666));
    ::close(fd);
    // Named outright, so the format does not depend on how the temporary file is called.
    const char* format = container_ == Container::mp4 ? "mp4" : "matroska";
    int rc = avformat_alloc_output_context2(&context_, nullptr, format, temporary_.c_str());
    if (rc < 0 || !context_) throw RecorderError(std::string("libavformat cannot write ") + format);
    video_ = avformat_new_stream(context_, nullptr);
    // Only a request: avformat_write_header may choose another time base, so later code rescales
    // to the stream's own value.
    video_->time_base = microseconds;
    AVCodecParameters* v = video_->codecpar;
    v->codec_type = AVMEDIA_TYPE_VIDEO;
    v->codec_id = AV_CODEC_ID_H264;
    v->width = size->width;
    v->height = size->height;
    v->format = AV_PIX_FMT_YUV420P;
    // libavformat frees this buffer with the stream, so it must come from libav's allocator, with
    // the zeroed padding its readers expect.
    v->extradata = static_cast<std::uint8_t*>(av_mallocz(record->size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(v->extradata, record->data(), record->size());
    v->extradata_size = int(record->size());
    if (audio_) {
        sound_ = avformat_new_stream(context_, nullptr);
        sound_->time_base = {1, int(AudioStream::sampleRate)};
        AVCodecParameters* a = sound_->codecpar;
        a->codec_type = AVMEDIA_TYPE_AUDIO;
        a->codec_id = AV_CODEC_ID_PCM_S16LE;
        a->sample_rate = int(AudioStream::sampleRate);
        av_channel_layout_default(&a->ch_layout, AudioStream::channelCount);
        a->format = AV_SAMPLE_FMT_S16;
        a->bits_per_coded_sample = 16;
        a->block_align = AudioStream::bytesPerFrame;
        a->bit_rate = std::int64_t(AudioStream::sampleRate) * AudioStream::bytesPerFrame * 8;
    }
    rc = avio_open(&context_->pb, temporary_.c_str(), AVIO_FLAG_WRITE);
    if (rc < 0) throw RecorderError("cannot write " + path_ + ": " + errorText(rc));
    rc = avformat_write_header(context_, nullptr);
    if (rc < 0) throw RecorderError("cannot start " + path_ + ": " + errorText(rc));
    firstTimestamp_ = keyframe.timestampMicros;
}

// av_interleaved_write_frame takes over the packet's data, but the AVPacket itself still belongs
// to the caller, who frees it on success and on failure.
void StreamRecorder::write(AVPacket* packet, AVStream* stream) {
    packet->stream_index = stream->index;
    const int rc = av_interleaved_write_frame(context_, packet);
    if (rc < 0) throw RecorderError("writing " + path_ + " failed: " + errorText(rc));
}

// Returns true when the frame was accepted, though it reaches the file only with the next frame or
// in finish().
bool StreamRecorder::addVideo(const VideoPacket& packet) {
    if (!context_) {
        if (!packet.isKeyframe) return false;
        open(packet);
    }
    if (!H264Stream::units(packet.payload)) return false;  // a payload that does not split is not muxed
    std::int64_t pts = packet.timestampMicros >= firstTimestamp_
                           ? std::int64_t(packet.timestampMicros - firstTimestamp_)
                           : 0;
    // After a frame at 5000, one stamped 4000 is moved to 5001.
    if (pts <= lastVideoPts_) pts = lastVideoPts_ + 1;  // time stamps must rise
    lastVideoPts_ = pts;
    AVPacket* p = av_packet_alloc();
    if (av_new_packet(p, int(packet.payload.size())) < 0) {
        av_packet_free(&p);
        throw RecorderError("out of memory");
    }
    std::memcpy(p->data, packet.payload.data(), packet.payload.size());
    // The same value serves for both, which relies on frames arriving in the order they are shown.
    p->pts = p->dts = av_rescale_q(pts, microseconds, video_->time_base);
    if (packet.isKeyframe) p->flags |= AV_PKT_FLAG_KEY;
    if (held_) {
        try {
            // The gap to the new frame is the held frame's duration. Until held_ takes over p
            // below, a throw has to free p here.
            writeHeld(pts - heldPts_);
        } catch (...) {
            av_packet_free(&p);
            throw;
        }
    }
    held_ = p;
    heldPts_ = pts;
    ++videoFrames_;
    return true;
}

// Writes the held frame and leaves held_ null whether or not that works, so it is not freed twice.
// A frame held at 40,000 with the next at 73,000 lasts 33,000 and brings the total to 73,000.
void StreamRecorder::writeHeld(std::int64_t durationMicros) {
    durationMicros = std::max<std::int64_t>(durationMicros, 1);
    held_->duration = av_rescale_q(durationMicros, microseconds, video_->time_base);
    lastInterval_ = durationMicros;
    lastFrameMicros_ = durationMicros;
    durationMicros_ = heldPts_ + durationMicros;
    try {
        write(held_, video_);
    } catch (...) {
        av_packet_free(&held_);
        throw;
    }
    av_packet_free(&held_);
}

// arrivalMicros must be on the same clock as the video time stamps, since the first keyframe's
// stamp is subtracted from it.
void StreamRecorder::addAudio(ByteView payload, std::uint64_t arrivalMicros) {
    if (!context_ || !sound_) return;
    // Counts whole sample frames; bytes of an incomplete one at the end are left out.
    const std::size_t frames = payload.size() / std::size_t(AudioStream::bytesPerFrame);
    if (frames == 0) return;
    // Only the first packet is placed by its arrival. Later ones follow by the count of samples
    // written, so uneven delivery does not leave gaps or overlaps in the sound.
    if (audioStart_ < 0) {
        const std::int64_t since =
            arrivalMicros > firstTimestamp_ ? std::int64_t(arrivalMicros - firstTimestamp_) : 0;
        audioStart_ = av_rescale_q(since, microseconds, {1, int(AudioStream::sampleRate)});
    }
    AVPacket* p = av_packet_alloc();
    const int bytes = int(frames * std::size_t(AudioStream::bytesPerFrame));
    if (av_new_packet(p, bytes) < 0) {
        av_packet_free(&p);
        throw RecorderError("out of memory");
    }
    std::memcpy(p->data, payload.data(), std::size_t(bytes));
    p->pts = p->dts =
        av_rescale_q(audioStart_ + audioSamples_, {1, int(AudioStream::sampleRate)}, sound_->time_base);
    p->duration = av_rescale_q(std::int64_t(frames), {1, int(AudioStream::sampleRate)}, sound_->time_base);
    p->flags |= AV_PKT_FLAG_KEY;
    audioSamples_ += std::int64_t(frames);
    try {
        write(p, sound_);
    } catch (...) {
        av_packet_free(&p);
        throw;
    }
    av_packet_free(&p);
}

// Call once, after the last packet. Without an end time the last frame lasts as long as the one
// before it.
void StreamRecorder::finish(std::optional<std::uint64_t> endMicros) {
    if (!context_) throw RecorderError("no keyframe arrived, so nothing was recorded");
    if (held_) {
        std::int64_t last = lastInterval_;
        // With time zero at 10,000,000, an end of 15,000,000 and a frame held at 2,000,000, that
        // frame lasts 3,000,000. An end before the held frame gives a negative value, which
        // writeHeld raises to 1.
        if (endMicros && *endMicros > firstTimestamp_)
            last = std::int64_t(*endMicros - firstTimestamp_) - heldPts_;
        writeHeld(last);
    }
    // The trailer also flushes packets still queued for interleaving, so it must come before the
    // file is closed, and the close before the rename.
    int rc = av_write_trailer(context_);
    if (rc < 0) throw RecorderError("finishing " + path_ + " failed: " + errorText(rc));
    rc = avio_closep(&context_->pb);
    if (rc < 0) throw RecorderError("finishing " + path_ + " failed: " + errorText(rc));
    if (::rename(temporary_.c_str(), path_.c_str()) != 0)
        throw RecorderError("cannot move the recording to " + path_ + ": " + std::strerror(errno));
    // Set last, so that a failure in any step above leaves the destructor to delete the temporary
    // file.
    finished_ = true;
}

}  // namespace quorvel
