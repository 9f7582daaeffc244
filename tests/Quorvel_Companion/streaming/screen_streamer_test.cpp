#include "Quorvel_Companion/streaming/screen_streamer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "kit/wire/audio_stream.h"
#include "platform/fake/fake_compression_service.h"
#include "platform/fake/fake_screen_capture.h"

namespace quorvel {
namespace {

TEST(ScreenStreamerRules, SizeRule) {
    const struct {
        double w, h, scale;
        int pw, ph;
    } cases[] = {{1920, 1080, 1, 1920, 1080},
                 {1512, 982, 2, 2560, 1662},
                 {2560, 1440, 2, 2560, 1440},
                 {1365, 768, 1, 1364, 768},
                 {1080, 1920, 2, 1440, 2560},
                 {3840, 2160, 1, 2560, 1440},
                 {0, 0, 1, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + "@" + std::to_string(c.scale));
        EXPECT_EQ(ScreenStreamer::captureSize(c.w, c.h, c.scale), (ScreenStreamer::CaptureSize{c.pw, c.ph}));
    }
}

struct StreamerFixture : ::testing::Test {
    std::shared_ptr<FakeScreenCapture> capture = std::make_shared<FakeScreenCapture>();
    std::shared_ptr<FakeCompressionService> compression = std::make_shared<FakeCompressionService>();
    std::shared_ptr<ManualHostClock> clock = std::make_shared<ManualHostClock>(5'000'000);

    std::mutex lock;
    std::vector<VideoPacket> packets;
    std::vector<Data> audio;
    std::vector<std::optional<std::string>> stops;

    std::shared_ptr<ScreenStreamer> streamer = ScreenStreamer::create(
        capture, compression, clock,
        [this](const VideoPacket& p) {
            std::lock_guard l(lock);
            packets.push_back(p);
        },
        [this](const Data& d) {
            std::lock_guard l(lock);
            audio.push_back(d);
        },
        [this](const std::optional<std::string>& e) {
            std::lock_guard l(lock);
            stops.push_back(e);
        });

    StreamerFixture() {
        capture->displays = {{11, {0, 0, 1920, 1080}, 1.0}, {22, {1920, 0, 1512, 982}, 2.0}};
        capture->mainID = 11;
        capture->screens = {{11, "Built-in"}, {22, "Studio"}};
    }

    // Waits until everything queued so far on both queues has run.
    void drain() {
        streamer->queue().sync([] {});
        streamer->audioQueue().sync([] {});
    }

    void pushFrame(FrameStatus status, int w, int h, std::uint64_t micros) {
        VideoSample sample;
        sample.frameStatus = std::int64_t(status);
        sample.imageBuffer = std::make_shared<PixelBuffer>(w, h);
        sample.presentationTime = MediaTime::micros(micros);
        capture->lastStream()->pushVideo(sample);
        drain();
    }
};

TEST_F(StreamerFixture, StartChoosesTheDisplayAndReportsIt) {
    const DisplayInfo info = streamer->start(22u);
    EXPECT_EQ(info, (DisplayInfo{"Studio", 2560, 1662}));
    EXPECT_EQ(streamer->display(), info);
    EXPECT_EQ(streamer->displayBounds(), (CaptureRect{1920, 0, 1512, 982}));

    auto* stream = capture->lastStream();
    ASSERT_TRUE(stream);
    EXPECT_TRUE(stream->started);
    EXPECT_EQ(stream->display.id, 22u);
    const CaptureConfiguration& c = stream->configuration;
    EXPECT_EQ(c.width, 2560);
    EXPECT_EQ(c.height, 1662);
    EXPECT_EQ(c.minimumFrameIntervalValue, 1);
    EXPECT_EQ(c.minimumFrameIntervalTimescale, 60);
    EXPECT_EQ(c.pixelFormat, 0x34323076u);
    EXPECT_EQ(c.queueDepth, 5);
    EXPECT_TRUE(c.showsCursor);
    EXPECT_FALSE(c.capturesAudio);
    EXPECT_EQ(c.sampleRate, 48000);
    EXPECT_EQ(c.channelCount, 2);
    EXPECT_TRUE(c.excludesCurrentProcessAudio);
}

TEST_F(StreamerFixture, DisplayChoiceFallsBack) {
    const struct {
        const char* what;
        std::optional<std::uint32_t> requested;
        std::uint32_t mainID;
        std::uint32_t chosen;
    } cases[] = {{"unknown id gives the main display", 99u, 22, 22},
                 {"no id gives the main display", std::nullopt, 22, 22},
                 {"no main display gives the first", 99u, 77, 11}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        capture->mainID = c.mainID;
        auto s = ScreenStreamer::create(capture, compression, clock, nullptr, nullptr, nullptr);
        s->start(c.requested);
        EXPECT_EQ(capture->lastStream()->display.id, c.chosen);
    }
}

TEST_F(StreamerFixture, NoDisplayFailsAndAnUnnamedScreenIsDisplay) {
    capture->screens.clear();
    EXPECT_EQ(streamer->start(11u).name, "Display");

    capture->displays.clear();
    auto s = ScreenStreamer::create(capture, compression, clock, nullptr, nullptr, nullptr);
    try {
        s->start(11u);
        FAIL() << "started without a display";
    } catch (const StreamerError& e) {
        EXPECT_EQ(e.code(), StreamerError::Code::noDisplay);
        EXPECT_STREQ(e.what(), "No display is available to share.");
    }
    EXPECT_FALSE(s->display());
}

TEST_F(StreamerFixture, CaptureServiceFailuresReachTheCaller) {
    capture->startError = "The user declined TCCs for application, window, display capture";
    EXPECT_THROW(streamer->start(11u), CaptureError);
    EXPECT_FALSE(streamer->display());
    capture->startError.reset();
    capture->contentError = "no permission";
    EXPECT_THROW(streamer->start(11u), CaptureError);
}

TEST_F(StreamerFixture, AudioWishBeforeStartAndOnARunningStream) {
    streamer->setAudio(true);
    streamer->setAudio(true);  // changes nothing
    streamer->start(11u);
    auto* stream = capture->lastStream();
    EXPECT_TRUE(stream->configuration.capturesAudio);
    drain();
    EXPECT_EQ(stream->updates, 0);

    streamer->setAudio(false);
    drain();
    EXPECT_EQ(stream->updates, 1);
    EXPECT_FALSE(stream->configuration.capturesAudio);
    streamer->setAudio(false);
    drain();
    EXPECT_EQ(stream->updates, 1);

    capture->updateError = "busy";  // only logged
    streamer->setAudio(true);
    drain();
    EXPECT_EQ(stream->updates, 2);
    EXPECT_TRUE(stops.empty());
}

TEST_F(StreamerFixture, OnlyCompleteFramesAreEncodedAndKept) {
    streamer->start(11u);
    pushFrame(FrameStatus::idle, 1920, 1080, 100);
    EXPECT_TRUE(packets.empty());
    streamer->requestKeyframe();  // nothing kept, nothing to re-encode
    drain();
    EXPECT_TRUE(packets.empty());

    pushFrame(FrameStatus::complete, 1920, 1080, 200);
    for (auto status : {FrameStatus::idle, FrameStatus::blank, FrameStatus::suspended, FrameStatus::started,
                        FrameStatus::stopped}) {
        pushFrame(status, 1280, 720, 300);
    }
    VideoSample noStatus;
    noStatus.imageBuffer = std::make_shared<PixelBuffer>(1280, 720);
    capture->lastStream()->pushVideo(noStatus);
    VideoSample invalid;
    invalid.isValid = false;
    invalid.frameStatus = 0;
    invalid.imageBuffer = noStatus.imageBuffer;
    capture->lastStream()->pushVideo(invalid);
    VideoSample noImage;
    noImage.frameStatus = 0;
    capture->lastStream()->pushVideo(noImage);
    drain();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].timestampMicros, 200u);

    // The kept frame is still the 1920x1080 one: no session change on re-encoding.
    streamer->requestKeyframe();
    drain();
    EXPECT_EQ(compression->sessions().size(), 1u);
}

TEST_F(StreamerFixture, KeyframeRequestReencodesTheLastFrameAtTheHostTime) {
    streamer->start(11u);
    pushFrame(FrameStatus::complete, 1920, 1080, 4'000'000);
    pushFrame(FrameStatus::complete, 1920, 1080, 4'016'000);
    clock->set(7'654'321);
    streamer->requestKeyframe();
    drain();
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_FALSE(packets[1].isKeyframe);
    EXPECT_TRUE(packets[2].isKeyframe);
    EXPECT_EQ(packets[2].parameterSets.size(), 2u);
    EXPECT_EQ(packets[2].timestampMicros, 7'654'321u);
}

TEST_F(StreamerFixture, BitrateScaleReachesTheEncoder) {
    streamer->setBitrateScale(0.5);
    streamer->start(11u);
    pushFrame(FrameStatus::complete, 1920, 1080, 1);
    EXPECT_EQ(compression->sessions()[0].averageBitRates, (std::vector<std::int64_t>{3'110'400}));
}

TEST_F(StreamerFixture, StopEndsCaptureAndTheSession) {
    streamer->start(11u);
    pushFrame(FrameStatus::complete, 1920, 1080, 1);
    streamer->stop();
    drain();
    EXPECT_EQ(capture->lastStream(), nullptr);  // the stream is released
    EXPECT_TRUE(compression->sessions()[0].invalidated);
    streamer->requestKeyframe();  // the last frame went with the stream
    drain();
    EXPECT_EQ(packets.size(), 1u);
}

TEST_F(StreamerFixture, SamplesQueuedBehindStopAreDropped) {
    // The capture service may hand over samples, or report that the stream ended, while
    // stop() is on its way: once the owner has stopped the stream, a frame must not open
    // a new session and send packets, a buffer must not send sound, and the end is not
    // reported back as a platform stop.
    streamer->start(11u);
    pushFrame(FrameStatus::complete, 1920, 1080, 1);
    std::promise<void> releaseVideo, releaseAudio;
    std::shared_future<void> videoReleased = releaseVideo.get_future().share();
    std::shared_future<void> audioReleased = releaseAudio.get_future().share();
    streamer->queue().async([videoReleased] { videoReleased.wait(); });
    streamer->audioQueue().async([audioReleased] { audioReleased.wait(); });
    streamer->stop();
    VideoSample frame;
    frame.frameStatus = std::int64_t(FrameStatus::complete);
    frame.imageBuffer = std::make_shared<PixelBuffer>(1920, 1080);
    frame.presentationTime = MediaTime::micros(2);
    capture->lastStream()->pushVideo(frame);
    std::vector<float> left(480, 0.5f);
    AudioSample sound;
    sound.format = AudioStreamDescription{48000, AudioStreamDescription::formatLinearPCM,
                                          AudioStreamDescription::flagIsFloat, 1};
    sound.sampleCount = 480;
    sound.bufferList = std::vector<AudioBuffer>{{left.data(), 480 * 4}};
    capture->lastStream()->pushAudio(sound);
    capture->lastStream()->failWith("The display was disconnected.");  // a notice racing the stop
    releaseVideo.set_value();
    streamer->queue().sync([] {});  // the stop and the frame behind it have run
    releaseAudio.set_value();
    drain();
    EXPECT_EQ(packets.size(), 1u);
    EXPECT_TRUE(audio.empty());
    EXPECT_TRUE(stops.empty());
    EXPECT_EQ(compression->sessions().size(), 1u);
}

TEST_F(StreamerFixture, PlatformStopIsReportedAndClearsTheStream) {
    streamer->start(11u);
    pushFrame(FrameStatus::complete, 1920, 1080, 1);
    capture->lastStream()->failWith("The display was disconnected.");
    drain();
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0], "The display was disconnected.");
    EXPECT_EQ(capture->lastStream(), nullptr);
    streamer->requestKeyframe();
    drain();
    EXPECT_EQ(packets.size(), 1u);
}

TEST_F(StreamerFixture, AudioSamplesBecomePacketsOnTheAudioQueue) {
    streamer->start(11u);
    std::vector<float> left(480, 0.5f), right(480, -0.5f);
    AudioSample sample;
    sample.format = AudioStreamDescription{
        48000, AudioStreamDescription::formatLinearPCM,
        AudioStreamDescription::flagIsFloat | AudioStreamDescription::flagIsNonInterleaved, 2};
    sample.sampleCount = 480;
    sample.bufferList = std::vector<AudioBuffer>{{left.data(), 480 * 4}, {right.data(), 480 * 4}};
    capture->lastStream()->pushAudio(sample);
    drain();
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(audio[0], AudioStream::encode(left, right));
}

// --- the audio path ---

struct AudioCase {
    AudioStreamDescription format{48000, AudioStreamDescription::formatLinearPCM,
                                  AudioStreamDescription::flagIsFloat, 2};
    std::int64_t frames = 0;
    std::vector<std::vector<float>> buffers;

    AudioSample sample() const {
        AudioSample s;
        s.format = format;
        s.sampleCount = frames;
        std::vector<AudioBuffer> list;
        for (const auto& b : buffers) list.push_back({b.data(), b.size() * sizeof(float)});
        s.bufferList = list;
        return s;
    }
};

std::vector<float> ramp(std::size_t n, float start, float step) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = start + step * float(i);
    return v;
}

TEST(AudioPacket, NonInterleavedStereo) {
    AudioCase c;
    c.format.formatFlags |= AudioStreamDescription::flagIsNonInterleaved;
    c.frames = 1024;
    c.buffers = {ramp(1024, -0.5f, 0.001f), ramp(1024, 0.5f, -0.001f)};
    const auto packet = ScreenStreamer::audioPacket(c.sample());
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->size(), 1024u * 4);
    EXPECT_EQ(*packet, AudioStream::encode(c.buffers[0], c.buffers[1]));
}

TEST(AudioPacket, SingleNonInterleavedBufferIsBothChannels) {
    AudioCase c;
    c.format.formatFlags |= AudioStreamDescription::flagIsNonInterleaved;
    c.frames = 256;
    c.buffers = {ramp(256, 0.1f, 0.002f)};
    EXPECT_EQ(ScreenStreamer::audioPacket(c.sample()), AudioStream::encode(c.buffers[0], c.buffers[0]));
}

TEST(AudioPacket, InterleavedLayouts) {
    const std::vector<float> left = ramp(100, -0.9f, 0.01f), right = ramp(100, 0.9f, -0.01f);
    std::vector<float> stereo, mono = left, five;
    for (std::size_t i = 0; i < 100; ++i) {
        stereo.insert(stereo.end(), {left[i], right[i]});
        five.insert(five.end(), {left[i], right[i], 0.7f, 0.7f, 0.7f});
    }
    const struct {
        const char* what;
        std::uint32_t channels;
        std::vector<float> data;
        Data expected;
    } cases[] = {{"stereo", 2, stereo, AudioStream::encode(left, right)},
                 {"mono gives right = left", 1, mono, AudioStream::encode(left, left)},
                 {"further channels are ignored", 5, five, AudioStream::encode(left, right)}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        AudioCase c;
        c.format.channelsPerFrame = k.channels;
        c.frames = 100;
        c.buffers = {k.data};
        EXPECT_EQ(ScreenStreamer::audioPacket(c.sample()), k.expected);
    }
}

TEST(AudioPacket, RefusedBuffers) {
    AudioCase good;
    good.frames = 10;
    good.buffers = {std::vector<float>(20, 0.25f)};
    ASSERT_TRUE(ScreenStreamer::audioPacket(good.sample()));

    const auto refused = [](const char* what, AudioSample s) {
        SCOPED_TRACE(what);
        EXPECT_FALSE(ScreenStreamer::audioPacket(s));
    };
    AudioCase c = good;
    c.format.sampleRate = 44100;
    refused("44.1 kHz", c.sample());
    c = good;
    c.format.formatFlags = 0;
    refused("integer samples", c.sample());
    c = good;
    c.format.formatID = 0x61616320;  // "aac "
    refused("not linear PCM", c.sample());
    c = good;
    c.frames = 0;
    refused("zero frames", c.sample());
    c = good;
    c.frames = -5;
    refused("negative frames", c.sample());
    c = good;
    c.format.channelsPerFrame = 0;
    refused("zero channels", c.sample());
    c = good;
    c.buffers.clear();
    refused("empty buffer list", c.sample());

    AudioSample s = good.sample();
    s.format.reset();
    refused("no format description", s);
    s = good.sample();
    s.bufferList.reset();
    refused("no buffer list", s);
    s = good.sample();
    s.bufferList = std::vector<AudioBuffer>{{nullptr, 80}};
    refused("first buffer without data", s);
    s = good.sample();
    s.isValid = false;
    refused("invalid buffer", s);
}

TEST(AudioPacket, NeverReadsPastABuffer) {
    AudioCase c;
    c.frames = 1000;  // claims more than the buffer holds
    c.buffers = {std::vector<float>(20, 0.25f)};
    const auto packet = ScreenStreamer::audioPacket(c.sample());
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->size(), 10u * 4);

    AudioCase n;
    n.format.formatFlags |= AudioStreamDescription::flagIsNonInterleaved;
    n.frames = 1000;
    n.buffers = {std::vector<float>(30, 0.1f), std::vector<float>(12, 0.2f)};
    EXPECT_EQ(ScreenStreamer::audioPacket(n.sample())->size(), 12u * 4);
}

}  // namespace
}  // namespace quorvel
