#include "Quorvel_Companion/streaming/screen_streamer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "kit/wire/audio_stream.h"
#include "platform/fake/fake_audio_capture.h"
#include "platform/fake/fake_compression_service.h"
#include "platform/fake/fake_screen_capture.h"

namespace quorvel {
namespace {

// Points times scale gives pixels; if the longer side then exceeds 2560, both sides shrink by the
// same factor, and each comes down to an even number. So 1512 x 982 at scale 2 is 3024 x 1964,
// which times 2560/3024 is 2560 x 1662.65 and becomes 2560 x 1662. A width of 1365 just loses its
// odd pixel. The portrait case shows that the limit holds for the longer side, not for the width.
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

// Members are built in the order they stand here and destroyed in reverse. The lock and the
// records must stay above the streamer, because its callbacks write to them.
struct StreamerFixture : ::testing::Test {
    std::shared_ptr<FakeScreenCapture> capture = std::make_shared<FakeScreenCapture>();
    std::shared_ptr<FakeAudioCapture> sound = std::make_shared<FakeAudioCapture>();
    std::shared_ptr<FakeCompressionService> compression = std::make_shared<FakeCompressionService>();
    std::shared_ptr<ManualHostClock> clock = std::make_shared<ManualHostClock>(5'000'000);

    // Guards the records below against the streamer's queues. drain() must not be called while it
    // is held: a callback would wait for the lock on the very queue that the test is waiting for.
    std::mutex lock;
    std::vector<VideoPacket> packets;
    std::vector<Data> audio;
    std::vector<std::optional<std::string>> stops;
    std::vector<std::pair<DisplayInfo, CaptureRect>> changes;
    // What the streamer says while its owner hears of the platform's stop.
    std::optional<bool> runningWhenStopped;
    // The outer level is empty until the stop callback has run, the inner one when the streamer
    // had no display at that moment. A single optional could not tell the two apart.
    std::optional<std::optional<DisplayInfo>> displayWhenStopped;

    std::shared_ptr<ScreenStreamer> streamer = ScreenStreamer::create(
        capture, sound, compression, clock,
        [this](VideoPacket p) {
            std::lock_guard l(lock);
            packets.push_back(std::move(p));
        },
        [this](const Data& d) {
            std::lock_guard l(lock);
            audio.push_back(d);
        },
        [this](const std::optional<std::string>& e) {
            std::lock_guard l(lock);
            stops.push_back(e);
            // Asked from inside the callback, so the streamer must have cleared its state before
            // it reports, and both calls must be able to return while it is reporting.
            runningWhenStopped = streamer->isRunning();
            displayWhenStopped = streamer->display();
        },
        [this](const DisplayInfo& info, const CaptureRect& bounds) {
            std::lock_guard l(lock);
            changes.emplace_back(info, bounds);
        });

    StreamerFixture() {
        // Filled in after the streamer has been made, which works because the displays are looked
        // up in start(). Display 11 is the first and the main one; 22 begins at its right edge, x
        // 1920, and has two pixels to a point.
        capture->displays = {{11, {0, 0, 1920, 1080}, 1.0}, {22, {1920, 0, 1512, 982}, 2.0}};
        capture->mainID = 11;
        capture->screens = {{11, "Built-in"}, {22, "Studio"}};
    }

    // Waits until everything queued so far on both queues has run.
    void drain() {
        // The capture queue goes first: whatever its work passes on to the audio queue is then in
        // place before the second wait. A refinement that is due later is not waited for.
        streamer->queue().sync([] {});
        streamer->audioQueue().sync([] {});
    }

    // Sends one picture through the current stream and returns once it has been handled, so a test
    // may read the packets straight away. It needs a live stream, as lastStream() is null once the
    // stream has been released.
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
    // The two results differ in unit: DisplayInfo holds the pixels that are captured, 2560 x 1662,
    // while the bounds stay in desktop points, 1512 x 982 with the origin at x 1920.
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
    // One over 60, so frames come no closer together than a sixtieth of a second.
    EXPECT_EQ(c.minimumFrameIntervalValue, 1);
    EXPECT_EQ(c.minimumFrameIntervalTimescale, 60);
    EXPECT_EQ(c.queueDepth, 5);
    EXPECT_TRUE(c.showsCursor);
    EXPECT_TRUE(streamer->isRunning());
    EXPECT_FALSE(sound->running());  // no sound until the phone asks for it
}

// In the first two cases the main display is 22, second in the list, so a fallback to the first
// entry would be noticed. In the third the main display, 77, is not in the list, and the choice
// falls on 11.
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
        // Each case gets a streamer that has not been started yet. Null is accepted for the three
        // callbacks.
        auto s = ScreenStreamer::create(capture, sound, compression, clock, nullptr, nullptr, nullptr);
        s->start(c.requested);
        EXPECT_EQ(capture->lastStream()->display.id, c.chosen);
    }
}

TEST_F(StreamerFixture, NoDisplayFailsAndAnUnnamedScreenIsDisplay) {
    capture->screens.clear();
    EXPECT_EQ(streamer->start(11u).name, "Display");

    capture->displays.clear();
    // The fixture's streamer is running by now, so the failing start is tried on a new one.
    auto s = ScreenStreamer::create(capture, sound, compression, clock, nullptr, nullptr, nullptr);
    try {
        s->start(11u);
        FAIL() << "started without a display";
    } catch (const StreamerError& e) {
        EXPECT_EQ(e.code(), StreamerError::Code::noDisplay);
        EXPECT_STREQ(e.what(), "No display is available to share.");
    }
    EXPECT_FALSE(s->display());
    EXPECT_FALSE(s->isRunning());
}

// A failed start must not leave a display behind, or the streamer would name one that it does not
// capture. The first error is reset before the second is set, so each throw has a single cause,
// and the same streamer can be asked to start again after a failure.
TEST_F(StreamerFixture, CaptureServiceFailuresReachTheCaller) {
    capture->startError = "The user declined TCCs for application, window, display capture";
    EXPECT_THROW(streamer->start(11u), CaptureError);
    EXPECT_FALSE(streamer->display());
    capture->startError.reset();
    capture->contentError = "no permission";
    EXPECT_THROW(streamer->start(11u), CaptureError);
}

// setAudio() records a wish that outlives the call: before start() it waits, on a running stream
// it is acted on through the queues. Only a change of the wish counts, which the start and stop
// counters prove.
TEST_F(StreamerFixture, AudioWishBeforeStartAndOnARunningStream) {
    streamer->setAudio(true);
    streamer->setAudio(true);  // changes nothing
    drain();
    EXPECT_FALSE(sound->running());  // nothing is captured before start
    streamer->start(11u);
    // Checked without a drain(), so a wish made earlier is carried out before start() returns. The
    // two calls with true led to one start.
    EXPECT_TRUE(sound->running());
    EXPECT_EQ(sound->starts(), 1);

    streamer->setAudio(false);
    drain();
    EXPECT_FALSE(sound->running());
    streamer->setAudio(false);
    drain();
    EXPECT_EQ(sound->stops(), 1);

    sound->startError = "busy";  // only logged
    streamer->setAudio(true);
    drain();
    EXPECT_FALSE(sound->running());
    // Sound is secondary: if it cannot start, the picture goes on and the owner is told of no
    // stop.
    EXPECT_TRUE(stops.empty());
    EXPECT_TRUE(streamer->isRunning());

    sound->startError.reset();
    // A repeated true would change nothing, so the wish goes off and on again to bring about a new
    // attempt.
    streamer->setAudio(false);
    streamer->setAudio(true);
    drain();
    EXPECT_TRUE(sound->running());
    streamer->stop();
    drain();
    EXPECT_FALSE(sound->running());
}

TEST_F(StreamerFixture, TheNextStreamerTakesTheSoundOverAndTheOldOnesStopLeavesIt) {
    // A phone leaves and the next connects: the old streamer stops while the new one,
    // on its own queue, has just started recording the one sound service.
    std::mutex heardLock;
    int heard = 0;
    auto next = ScreenStreamer::create(
        capture, sound, compression, clock, [](VideoPacket) {},
        [&](const Data&) {
            std::lock_guard l(heardLock);
            ++heard;
        },
        [](const std::optional<std::string>&) {});
    streamer->setAudio(true);
    streamer->start(11u);
    ASSERT_TRUE(sound->running());
    next->setAudio(true);
    next->start(11u);
    streamer->stop();
    drain();
    next->queue().sync([] {});
    EXPECT_TRUE(sound->running());
    ASSERT_TRUE(sound->push(std::vector<float>(960, 0.25f)));
    next->audioQueue().sync([] {});
    EXPECT_EQ(heard, 1);  // the new streamer's handler records now
    EXPECT_TRUE(audio.empty());

    // The old streamer going away leaves it too; the new one's own stop ends it.
    streamer.reset();
    EXPECT_TRUE(sound->running());
    next->setAudio(false);
    next->queue().sync([] {});
    EXPECT_FALSE(sound->running());
    next->stop();
    next->queue().sync([] {});
}

// The wish is already on when start() runs, so start() meets a null sound service and has to pass
// over it without failing.
TEST_F(StreamerFixture, WithoutASoundServiceAudioChangesNothing) {
    auto s = ScreenStreamer::create(capture, nullptr, compression, clock, nullptr, nullptr, nullptr);
    s->setAudio(true);
    s->start(11u);
    s->queue().sync([] {});
    EXPECT_TRUE(s->isRunning());
}

// A frame is encoded and kept for later keyframes only if it is valid, has the complete status and
// carries a picture. The samples below each miss one of these.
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
        // These frames are 1280 x 720, unlike the kept one. If one of them were encoded or kept, a
        // second session would show up in the count at the end.
        pushFrame(status, 1280, 720, 300);
    }
    // The next three samples lack, in turn, a status, validity and a picture. They go straight to
    // the stream, so one drain() follows them all.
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

// A still screen may send no new frame for a long time, so a keyframe request has to use the last
// one again. The host clock gives it a new time, 7'654'321; with its own time it would be a second
// packet at 4'016'000.
TEST_F(StreamerFixture, KeyframeRequestReencodesTheLastFrameAtTheHostTime) {
    streamer->start(11u);
    pushFrame(FrameStatus::complete, 1920, 1080, 4'000'000);
    pushFrame(FrameStatus::complete, 1920, 1080, 4'016'000);
    clock->set(7'654'321);
    streamer->requestKeyframe();
    drain();
    ASSERT_EQ(packets.size(), 3u);
    // The second frame is an ordinary one in the same session, so the keyframe after it can only
    // come from the request.
    EXPECT_FALSE(packets[1].isKeyframe);
    EXPECT_TRUE(packets[2].isKeyframe);
    EXPECT_EQ(packets[2].parameterSets.size(), 2u);
    EXPECT_EQ(packets[2].timestampMicros, 7'654'321u);
}

// Polls until `done` holds or ten seconds have passed.
template <class F>
bool eventually(F done) {
    for (int i = 0; i < 10000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
}

// Waits until a timer of `queue` set now for `delay` has fired: a refinement the
// streamer asked for before this call, with the same or a shorter delay, has run by then.
void waitPastTimersOf(SerialQueue& queue, std::chrono::microseconds delay) {
    std::promise<void> fired;
    queue.asyncAfter(delay, [&] { fired.set_value(); });
    fired.get_future().wait();
}

VideoSample completeFrame(std::uint64_t micros) {
    VideoSample sample;
    sample.frameStatus = std::int64_t(FrameStatus::complete);
    sample.imageBuffer = std::make_shared<PixelBuffer>(1920, 1080);
    sample.presentationTime = MediaTime::micros(micros);
    return sample;
}

TEST_F(StreamerFixture, AStillPictureIsRefinedUntilTheEncoderWantsNoMore) {
    compression->refinementsPerPicture = 2;
    streamer->start(11u);
    clock->set(6'000'000);
    pushFrame(FrameStatus::complete, 1920, 1080, 4'000'000);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard l(lock);
        return packets.size() >= 3;
    }));
    waitPastTimersOf(streamer->queue(), compression->refinementDelay);
    drain();
    const auto frames = compression->sessions().at(0).frames;
    ASSERT_EQ(frames.size(), 3u);  // the picture, then two refinements, then nothing
    EXPECT_FALSE(frames[0].refinement);
    EXPECT_TRUE(frames[1].refinement && frames[2].refinement);
    std::lock_guard l(lock);
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_FALSE(packets[2].isKeyframe);
    EXPECT_EQ(packets[2].timestampMicros, 6'000'000u);  // the host clock's time
}

TEST_F(StreamerFixture, ANewFrameSupersedesAWaitingRefinement) {
    compression->refinementsPerPicture = 1;
    compression->refinementDelay = std::chrono::milliseconds(40);
    streamer->start(11u);
    // Both pictures wait behind a held queue, so the second one runs right after the
    // first, before the first one's refinement is due, however slow the machine is.
    std::promise<void> release;
    streamer->queue().async([held = release.get_future().share()] { held.wait(); });
    capture->lastStream()->pushVideo(completeFrame(4'000'000));
    capture->lastStream()->pushVideo(completeFrame(4'016'000));
    release.set_value();
    drain();
    ASSERT_TRUE(eventually([&] { return compression->sessions().at(0).frames.size() >= 3; }));
    waitPastTimersOf(streamer->queue(), compression->refinementDelay);
    drain();
    const auto frames = compression->sessions().at(0).frames;
    ASSERT_EQ(frames.size(), 3u);  // one refinement, of the newer picture only
    EXPECT_TRUE(frames[2].refinement);
}

TEST_F(StreamerFixture, NoRefinementAfterStop) {
    compression->refinementsPerPicture = 1;
    compression->refinementDelay = std::chrono::milliseconds(20);
    streamer->start(11u);
    pushFrame(FrameStatus::complete, 1920, 1080, 4'000'000);
    streamer->stop();
    drain();
    waitPastTimersOf(streamer->queue(), compression->refinementDelay);
    drain();
    EXPECT_EQ(compression->sessions().at(0).frames.size(), 1u);
}

// The scale is set before any session exists and must be kept until the first frame opens one:
// 1920 x 1080 has a full rate of 6'220'800, and half of that is 3'110'400.
TEST_F(StreamerFixture, BitrateScaleReachesTheEncoder) {
    streamer->setBitrateScale(0.5);
    streamer->start(11u);
    pushFrame(FrameStatus::complete, 1920, 1080, 1);
    EXPECT_EQ(compression->sessions()[0].averageBitRates, (std::vector<std::int64_t>{3'110'400}));
}

// stop() only queues its work, so the release of the stream and the end of the session are checked
// after a drain().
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
    streamer->setAudio(true);
    streamer->start(11u);
    pushFrame(FrameStatus::complete, 1920, 1080, 1);
    std::promise<void> releaseVideo, releaseAudio;
    std::shared_future<void> videoReleased = releaseVideo.get_future().share();
    std::shared_future<void> audioReleased = releaseAudio.get_future().share();
    // Holds each queue until its promise is set, so that everything below lines up behind stop()
    // in a known order. The futures are copied into the blocks, which may outlast this statement.
    streamer->queue().async([videoReleased] { videoReleased.wait(); });
    streamer->audioQueue().async([audioReleased] { audioReleased.wait(); });
    streamer->stop();
    VideoSample frame;
    frame.frameStatus = std::int64_t(FrameStatus::complete);
    frame.imageBuffer = std::make_shared<PixelBuffer>(1920, 1080);
    frame.presentationTime = MediaTime::micros(2);
    // The stream still exists here, because the work of stop() is waiting behind the held queue.
    capture->lastStream()->pushVideo(frame);
    // 960 floats are 480 stereo frames, enough for a packet if the streamer were still sending.
    sound->push(std::vector<float>(960, 0.5f));
    capture->lastStream()->failWith("The display was disconnected.");  // a notice racing the stop
    // Video is let go first, so the stop has run in full before the audio queue reaches its
    // buffer. The buffer then has to be dropped because of the stop and not because of lucky
    // timing.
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
    streamer->setAudio(true);
    streamer->start(11u);
    pushFrame(FrameStatus::complete, 1920, 1080, 1);
    capture->lastStream()->failWith("The display was disconnected.");
    drain();
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0], "The display was disconnected.");
    // Already when the owner hears of it, the streamer no longer looks alive, so a
    // phone that connects next gets a fresh stream instead of a dead one's display.
    EXPECT_EQ(runningWhenStopped, false);
    ASSERT_TRUE(displayWhenStopped);
    EXPECT_FALSE(*displayWhenStopped);
    EXPECT_FALSE(streamer->isRunning());
    EXPECT_FALSE(streamer->display());
    EXPECT_EQ(capture->lastStream(), nullptr);
    EXPECT_FALSE(sound->running());
    // The last frame must be gone after a platform stop too, otherwise this would open a new
    // session and send a packet.
    streamer->requestKeyframe();
    drain();
    EXPECT_EQ(packets.size(), 1u);
}

TEST_F(StreamerFixture, StopByTheOwnerEndsRunning) {
    streamer->start(11u);
    streamer->stop();
    // No drain() here: isRunning() turns false within stop() itself, before the queued work is
    // known to have run.
    EXPECT_FALSE(streamer->isRunning());
}

// The stream stays the same object and gets a new configuration, while the encoder starts over,
// since a session is bound to one picture size. The owner is told once, with the new pixels and
// the new bounds.
TEST_F(StreamerFixture, ADisplayThatChangesSizeIsFollowed) {
    streamer->start(22u);  // 1512 x 982 points at scale 2: 2560 x 1662
    pushFrame(FrameStatus::complete, 2560, 1662, 1);
    auto* stream = capture->lastStream();
    stream->changeDisplay({22, {1920, 0, 1280, 720}, 1.0});
    drain();

    // The stream is told the new picture size, the owner the new DisplayInfo.
    EXPECT_EQ(stream->configuration.width, 1280);
    EXPECT_EQ(stream->configuration.height, 720);
    EXPECT_EQ(stream->updates, 1);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].first, (DisplayInfo{"Studio", 1280, 720}));
    EXPECT_EQ(changes[0].second, (CaptureRect{1920, 0, 1280, 720}));
    EXPECT_EQ(streamer->display(), (DisplayInfo{"Studio", 1280, 720}));
    EXPECT_EQ(streamer->displayBounds(), (CaptureRect{1920, 0, 1280, 720}));
    EXPECT_TRUE(streamer->isRunning());
    EXPECT_TRUE(stops.empty());

    // The old-size frame is not re-encoded; the first new frame opens a new session
    // and is a keyframe.
    streamer->requestKeyframe();
    drain();
    // Encoding the 2560 x 1662 frame now would send a picture of a size the owner has just been
    // told is gone.
    EXPECT_EQ(packets.size(), 1u);
    pushFrame(FrameStatus::complete, 1280, 720, 2);
    const auto sessions = compression->sessions();
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_TRUE(sessions[0].invalidated);
    EXPECT_EQ(sessions[1].width, 1280);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_TRUE(packets[1].isKeyframe);
}

TEST_F(StreamerFixture, DisplayChangeAfterStopIsIgnored) {
    streamer->start(11u);
    auto* stream = capture->lastStream();
    // Both land on the capture queue while it is held, so the stream is still alive
    // when the platform reports the change, and the stop's work runs before it.
    streamer->queue().sync([&] {
        streamer->stop();
        stream->changeDisplay({11, {0, 0, 1280, 720}, 1.0});
    });
    drain();
    EXPECT_TRUE(changes.empty());
}

TEST_F(StreamerFixture, AudioFramesBecomePacketsOnTheAudioQueue) {
    streamer->setAudio(true);
    streamer->start(11u);
    // Left and right have opposite signs, so swapped or mixed channels would change the packet.
    std::vector<float> left(480, 0.5f), right(480, -0.5f), interleaved;
    for (std::size_t i = 0; i < 480; ++i) interleaved.insert(interleaved.end(), {left[i], right[i]});
    ASSERT_TRUE(sound->push(interleaved));
    drain();
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(audio[0], AudioStream::encode(left, right));
}

// --- the audio path ---

std::vector<float> ramp(std::size_t n, float start, float step) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = start + step * float(i);
    return v;
}

TEST(AudioPacket, InterleavedStereoIsSplitIntoItsChannels) {
    // Left climbs from -0.5 and right falls from 0.5, so neighbouring samples differ and a shifted
    // or swapped sample would be noticed.
    const std::vector<float> left = ramp(1024, -0.5f, 0.001f), right = ramp(1024, 0.5f, -0.001f);
    std::vector<float> interleaved;
    for (std::size_t i = 0; i < left.size(); ++i) interleaved.insert(interleaved.end(), {left[i], right[i]});
    const auto packet = ScreenStreamer::audioPacket(interleaved);
    ASSERT_TRUE(packet);
    // Four bytes for each stereo frame, 4096 in all.
    EXPECT_EQ(packet->size(), 1024u * 4);
    EXPECT_EQ(*packet, AudioStream::encode(left, right));
}

// A frame is two floats, so the count is halved and the rest ignored: 0 and 1 floats give no
// packet at all, 3 floats give one frame.
TEST(AudioPacket, OnlyWholeFramesCount) {
    EXPECT_FALSE(ScreenStreamer::audioPacket({}));
    const std::vector<float> half{0.25f};
    EXPECT_FALSE(ScreenStreamer::audioPacket(half));
    // A trailing half frame is never read as a frame.
    const std::vector<float> oneAndAHalf{0.25f, -0.25f, 0.5f};
    const std::vector<float> l{0.25f}, r{-0.25f};
    EXPECT_EQ(ScreenStreamer::audioPacket(oneAndAHalf), AudioStream::encode(l, r));
}

}  // namespace
}  // namespace quorvel
