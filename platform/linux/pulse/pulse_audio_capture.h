#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/audio_capture.h"

namespace quorvel {

// Records the computer's sound output (the default sink's monitor) through the
// PulseAudio API, which PipeWire serves too, as interleaved 32-bit float, 48 kHz,
// stereo, in fragments of 10 ms (at most 20 ms per delivered buffer).
//
// The recording follows the output: when the user picks another default sink
// (headphones, a Bluetooth device) it moves to that sink's monitor, and when the
// stream is killed from outside (or its device goes away) it is opened again, after
// 200 ms and then every second while that fails. The handler runs on PulseAudio's own
// thread.
class PulseAudioCapture final : public AudioCapture {
public:
    PulseAudioCapture();
    ~PulseAudioCapture() override;

    PulseAudioCapture(const PulseAudioCapture&) = delete;
    PulseAudioCapture& operator=(const PulseAudioCapture&) = delete;

    std::optional<std::string> start(Handler handler) override;
    void stop() override;
    bool running() const override;

    // How many times the stream was opened again (after a default-sink change or a
    // killed stream) since start().
    int reopenCount() const;

    struct State;  // the PulseAudio objects; public for the C callbacks

private:
    std::unique_ptr<State> state_;
};

}  // namespace quorvel
