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
// 200 ms and then every second while that fails. When the connection to the sound
// server itself fails (the server stopped, crashed or was restarted) the capture
// reaches for the server again, after 250 ms and then twice as long after each failed
// try up to every 4 s, and records again once it answers; a server that is not there
// at start() (not started yet at login) is waited for the same way, and start()
// succeeds. Each of these changes is logged once, not at every try. The handler runs on
// PulseAudio's own thread.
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
    // How many times the server was reached again after the connection to it failed.
    int reconnectCount() const;

    struct State;  // the PulseAudio objects; public for the C callbacks

private:
    std::unique_ptr<State> state_;
};

}  // namespace quorvel
