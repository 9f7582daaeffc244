#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_capture.h"

namespace quorvel {

// A sound service whose failures tests choose and whose recording delivers the frames
// tests push, on the pushing thread as the real service delivers on its own.
class FakeAudioCapture final : public AudioCapture {
public:
    std::optional<std::string> startError;  // start() fails with this

    std::optional<std::string> start(Handler handler) override;
    void stop() override;
    bool running() const override;

    // Delivers one buffer while recording; false (and nothing delivered) otherwise.
    bool push(std::vector<float> interleavedFrames);

    int starts() const;  // successful starts so far
    int stops() const;   // stops of a running capture so far

private:
    mutable std::mutex lock_;
    Handler handler_;
    int starts_ = 0;
    int stops_ = 0;
};

}  // namespace quorvel
