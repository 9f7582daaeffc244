#pragma once

// The pictures of one PipeWire screencast stream (a node the screen-sharing portal
// handed out), read on the caller's own thread: the caller polls fd() and calls
// dispatch() when it is readable.
//
// The stream is negotiated as 32-bit BGRx/BGRA (or RGBx/RGBA, swapped here) in shared
// memory, or DMA-BUF with the linear layout where the compositor offers it (mapped
// and read through the CPU). Each buffer's damage metadata says which rectangles
// changed; only those are copied into the kept picture, and a buffer without damage
// changes nothing, so a still screen costs nothing. The kept picture stays after the
// buffer goes back to PipeWire: the newest picture is always at hand.
//
// Not thread-safe: one thread owns it (the capture thread of WaylandCaptureStream).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

class PipeWireFrames {
public:
    // Connects to the PipeWire remote `fd` (taken over; closed here) and to `node`,
    // asking for at most `maxFps` frames a second. Throws CaptureError.
    PipeWireFrames(int fd, std::uint32_t node, int maxFps);
    ~PipeWireFrames();
    PipeWireFrames(const PipeWireFrames&) = delete;
    PipeWireFrames& operator=(const PipeWireFrames&) = delete;

    // The loop's file descriptor: readable when dispatch() has work.
    int fd() const;
    // Handles what PipeWire sent: format changes and buffers.
    void dispatch();

    // True once per batch of changes to the kept picture since the last call.
    bool takeChanged();
    // The next buffer is copied whole, whatever its damage says: after a time in which
    // nobody read the stream (its picture is complete in every buffer; the damage only
    // tells what changed since the buffer before).
    void copyWholeNext() { copyWhole_ = true; }
    // The kept picture: BGRA rows of stride() bytes, width() × height(); empty before
    // the first buffer.
    const std::vector<std::uint8_t>& picture() const { return picture_; }
    int width() const { return width_; }
    int height() const { return height_; }
    int stride() const { return width_ * 4; }
    bool hasPicture() const { return hasPicture_; }
    // Why the stream ended, once it has (the compositor or the user stopped sharing).
    const std::optional<std::string>& ended() const { return ended_; }

    // Counts for tests and benchmarks: buffers seen, and those that changed the picture.
    std::uint64_t buffersSeen() const { return buffersSeen_; }
    std::uint64_t buffersChanged() const { return buffersChanged_; }
    bool usedDmaBuf() const { return usedDmaBuf_; }

    struct Impl;

private:
    friend struct Impl;
    std::unique_ptr<Impl> impl_;
    std::vector<std::uint8_t> picture_;
    int width_ = 0, height_ = 0;
    bool rgbOrder_ = false;  // RGBx/RGBA: swapped to BGRA while copying
    bool hasPicture_ = false;
    bool changed_ = false;
    bool copyWhole_ = false;
    bool usedDmaBuf_ = false;
    std::uint64_t buffersSeen_ = 0, buffersChanged_ = 0;
    std::optional<std::string> ended_;
};

}  // namespace quorvel
