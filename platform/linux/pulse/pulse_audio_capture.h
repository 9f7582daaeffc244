#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/capture_sample.h"

namespace quorvel {

// Records the computer's sound output (the default sink's monitor) through the
// PulseAudio API, which PipeWire serves too, as interleaved 32-bit float, 48 kHz,
// stereo, in fragments of 10 ms (at most 20 ms per delivered sample).
class PulseAudioCapture {
public:
    using Handler = std::function<void(const AudioSample&)>;

    PulseAudioCapture();
    ~PulseAudioCapture();

    PulseAudioCapture(const PulseAudioCapture&) = delete;
    PulseAudioCapture& operator=(const PulseAudioCapture&) = delete;

    // Connects and starts recording; `handler` runs on PulseAudio's own thread. Returns
    // the reason when recording cannot start.
    std::optional<std::string> start(Handler handler);
    void stop();
    bool running() const;

    struct State;  // the PulseAudio objects; public for the C callbacks

private:
    std::unique_ptr<State> state_;
};

}  // namespace quorvel
