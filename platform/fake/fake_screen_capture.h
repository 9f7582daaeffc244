#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/dispatch/serial_queue.h"
#include "platform/screen_capture.h"

namespace quorvel {

class FakeCaptureStream;

// A screen-capture service whose displays, names and failures tests choose, and
// whose streams deliver the samples tests push.
class FakeScreenCapture final : public ScreenCapture {
public:
    struct Screen {
        std::uint32_t id = 0;
        std::string name;
    };

    // What tests set up.
    std::vector<CaptureDisplay> displays;
    std::uint32_t mainID = 0;
    std::vector<Screen> screens;
    std::optional<std::string> contentError;  // shareableDisplays() throws this
    std::optional<std::string> startError;    // startCapture() throws this
    std::optional<std::string> updateError;   // updateConfiguration() completes with this

    std::vector<CaptureDisplay> shareableDisplays() override;
    std::uint32_t mainDisplayID() override { return mainID; }
    std::optional<std::string> screenName(std::uint32_t displayID) override;
    CaptureRect displayBounds(std::uint32_t displayID) override;
    std::unique_ptr<CaptureStream> makeStream(const CaptureDisplay& display,
                                              const CaptureConfiguration& configuration, StopHandler onStop,
                                              DisplayChangeHandler onDisplayChange) override;

    // The last stream made (still owned by its streamer); null when none is alive.
    FakeCaptureStream* lastStream();

private:
    friend class FakeCaptureStream;
    std::mutex lock_;
    FakeCaptureStream* last_ = nullptr;
};

class FakeCaptureStream final : public CaptureStream {
public:
    FakeCaptureStream(FakeScreenCapture& owner, CaptureDisplay display, CaptureConfiguration configuration,
                      ScreenCapture::StopHandler onStop, ScreenCapture::DisplayChangeHandler onDisplayChange);
    ~FakeCaptureStream() override;

    void addScreenOutput(SerialQueue& queue, VideoHandler handler) override;
    void startCapture() override;
    void updateConfiguration(const CaptureConfiguration& configuration, Completion completion) override;
    void stopCapture(Completion completion) override;

    // Delivers a sample on the output's queue, as the service would.
    void pushVideo(VideoSample sample);
    // The platform ends the stream with `error`.
    void failWith(const std::string& error) { onStop_(error); }
    // The captured display now has this geometry, as the service reports it.
    void changeDisplay(const CaptureDisplay& changed) { onDisplayChange_(changed); }

    const CaptureDisplay display;
    CaptureConfiguration configuration;  // the latest one applied
    int updates = 0;
    bool started = false;
    bool stopped = false;

private:
    FakeScreenCapture& owner_;
    ScreenCapture::StopHandler onStop_;
    ScreenCapture::DisplayChangeHandler onDisplayChange_;
    SerialQueue* videoQueue_ = nullptr;
    VideoHandler video_;
};

}  // namespace quorvel
