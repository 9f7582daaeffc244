#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

// The computer's sound output, recorded as interleaved 32-bit float stereo at 48 kHz
// (left, right, left, right, ...), without resampling or mixing.
//
// start() and stop() are called from one thread at a time (the owner's queue). The
// handler runs on the service's own thread, one buffer at a time; it must return
// quickly and hand the frames on (they are its to keep). After stop() has returned it
// is not called again.
class AudioCapture {
public:
    static constexpr int sampleRate = 48'000;
    static constexpr int channelCount = 2;

    // One buffer of whole frames: channelCount floats per frame.
    using Handler = std::function<void(std::vector<float> interleavedFrames)>;

    virtual ~AudioCapture() = default;

    // Starts recording; a running capture keeps its handler and this returns at once.
    // Gives the reason when recording cannot start; nothing runs then.
    virtual std::optional<std::string> start(Handler handler) = 0;
    virtual void stop() = 0;
    virtual bool running() const = 0;
};

}  // namespace quorvel
