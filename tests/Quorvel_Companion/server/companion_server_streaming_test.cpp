// The status report to the phone, and the video and audio the streamer delivers.

#include <gtest/gtest.h>

#include "tests/Quorvel_Companion/server/server_fixture.h"

namespace quorvel::test {
namespace {

// Drives a CompanionServer over fakes: a test feeds it a model status or pushes packets into the
// fake streamer, then checks what the fake phone channel recorded. The server works on its own
// queue, so a test drains or waits before it checks a result. The status tests set up their own
// server and phone, while the Streaming tests begin with an admitted phone and a running streamer.
// Video decisions depend on the phone's count of queued sends, which therefore has to be set
// before a packet is pushed.
VideoPacket packet(bool key, std::uint64_t micros = 1) {
    VideoPacket p;
    p.isKeyframe = key;
    p.timestampMicros = micros;
    if (key) p.parameterSets = {Data{0x67, 1}, Data{0x68, 2}};
    p.payload = Data{0, 0, 0, 1, 0x65};
    return p;
}

// Equal arguments give equal statuses, which is what lets a test send the same status twice.
MacStatus modelStatus(bool canCapture, std::vector<DisplayOption> displays = {}) {
    MacStatus s;
    s.canCapture = canCapture;
    s.canControl = true;
    s.allowsUnlock = false;
    s.wakeTargets = std::vector<WakeTarget>{};
    s.displays = std::move(displays);
    return s;
}

using StatusToPhone = ServerFixture;

TEST_F(StatusToPhone, AnUnchangedUpdateSendsNothing) {
    startServer();
    auto phone = admit();
    phone->clearSent();
    server->update(modelStatus(true));
    server->update(modelStatus(true));
    drain();
    // The first update differs from what the server held and goes out; the second equals it and is
    // swallowed.
    EXPECT_EQ(phone->countOf(MessageKind::macStatus), 1u);
}

TEST_F(StatusToPhone, TheMainDisplayStandsInForAChoiceNotMade) {
    startServer();
    auto status = modelStatus(true, {{10, "Left", false}, {20, "Main", true}});
    status.selectedDisplayID = 10;  // the model's value is ignored
    server->update(status);
    drain();
    // Display 20 carries the main flag, so it is reported as selected, while the server's own
    // choice stays empty because no phone made one.
    EXPECT_EQ(onQueue([&] { return server->permissions().selectedDisplayID; }), 20u);
    EXPECT_EQ(onQueue([&] { return server->selectedDisplayID(); }), std::nullopt);
}

TEST_F(StatusToPhone, AnUpdateWithoutAPhoneIsKeptForTheNextHello) {
    startServer();
    const MacStatus status = modelStatus(true, {{1, "Main", true}});
    server->update(status);
    drain();
    auto phone = admit();
    MacStatus expected = status;
    expected.selectedDisplayID = 1;
    // The kept status must come before anything else the hello triggers, displayInfo included.
    EXPECT_EQ(phone->sentKinds().front(), MessageKind::macStatus);
    EXPECT_EQ(phone->last<MacStatus>(MessageKind::macStatus), expected);
}

TEST_F(StatusToPhone, CaptureAllowedNowStartsTheMissingStreamAfterTheStatus) {
    streamers.settings.startError = "Screen recording is not allowed.";
    startServer();
    // No displayInfo can come while the streamer fails to start, so waiting for one would only
    // time out.
    auto phone = admit("Phone", false);
    ASSERT_TRUE(eventually([&] { return onQueue([&] { return server->streamer() == nullptr; }); }));
    streamers.settings.startError.reset();
    phone->clearSent();

    server->update(modelStatus(true));
    ASSERT_TRUE(phone->waitFor(MessageKind::displayInfo));
    EXPECT_EQ(phone->sentKinds(),
              (std::vector<MessageKind>{MessageKind::macStatus, MessageKind::displayInfo}));
    // The failed first streamer and the one the update started.
    EXPECT_EQ(streamers.count(), 2u);

    // The same change while a stream runs only tells the phone.
    server->update(modelStatus(false));
    server->update(modelStatus(true));
    drain();
    EXPECT_EQ(streamers.count(), 2u);
    // One status for the update that started the stream, then one for each of the two changes
    // since.
    EXPECT_EQ(phone->countOf(MessageKind::macStatus), 3u);
}

struct Streaming : ServerFixture {
    std::shared_ptr<FakeMessageChannel> phone;
    std::shared_ptr<FakeServerStreamer> streamer;

    void SetUp() override {
        startServer();
        phone = admit();
        streamer = streamers.last();
        // Removes the admission's messages, so frame counts start at zero and a later wait for
        // displayInfo can't be met by the first one.
        phone->clearSent();
    }
    // Draining after each packet means the server has judged it at this queue depth before the
    // next push changes the depth.
    void push(VideoPacket p, int queued) {
        phone->setQueuedSends(queued);
        streamer->pushPacket(std::move(p));
        drain();
    }
};

TEST_F(Streaming, DeltasWaitForTheFirstKeyframeThenFollowTheQueue) {
    push(packet(false), 0);
    EXPECT_EQ(phone->countOf(MessageKind::videoFrame), 0u);  // a new stream begins with a keyframe
    // Ten queued sends don't hold back a keyframe, though three are enough to drop a delta below.
    push(packet(true, 5), 10);
    ASSERT_EQ(phone->countOf(MessageKind::videoFrame), 1u);
    EXPECT_EQ(phone->sent()[0].data, packet(true, 5).encoded());

    push(packet(false), 2);
    EXPECT_EQ(phone->countOf(MessageKind::videoFrame), 2u);
    // Earlier steps may have asked for keyframes already, so later checks count from here.
    const int requests = streamer->keyframeRequests();
    push(packet(false), 3);
    EXPECT_EQ(phone->countOf(MessageKind::videoFrame), 2u);
    EXPECT_TRUE(onQueue([&] { return server->quality().awaitingKeyframe(); }));
    // A single step down from the full rate; further drops while waiting for the keyframe don't
    // lower it again.
    EXPECT_EQ(streamer->scales(), std::vector<double>{0.7});
    push(packet(false), 4);  // dropped until the keyframe, which waits for room
    EXPECT_EQ(streamer->keyframeRequests(), requests);
    // Even with an empty queue this delta is dropped, since the one before it is missing; it only
    // triggers the request.
    push(packet(false), 0);
    EXPECT_EQ(phone->countOf(MessageKind::videoFrame), 2u);
    EXPECT_EQ(streamer->keyframeRequests(), requests + 1);
    push(packet(true), 0);
    EXPECT_EQ(phone->countOf(MessageKind::videoFrame), 3u);
}

TEST_F(Streaming, ADropOnAStillScreenIsRepairedOnceTheLinkHasRoom) {
    push(packet(true), 0);
    push(packet(false), 3);  // dropped; the screen then stays still: no frame follows
    const int requests = streamer->keyframeRequests();
    EXPECT_TRUE(phone->awaitsRoom());
    // Falling from three queued to two is room enough, and the request goes out without a new
    // packet to prompt it.
    phone->setQueuedSends(2);
    drain();
    EXPECT_EQ(streamer->keyframeRequests(), requests + 1);
    push(packet(false), 0);  // asked for already
    EXPECT_EQ(streamer->keyframeRequests(), requests + 1);
    push(packet(true), 0);
    // Only the two keyframes arrived; both deltas were dropped.
    EXPECT_EQ(phone->countOf(MessageKind::videoFrame), 2u);
}

TEST_F(Streaming, RoomOnAReplacedPhonesLinkAsksForNothing) {
    push(packet(true), 0);
    push(packet(false), 3);
    auto next = admit("Next", false);
    // Counted after the takeover, so a request made by the takeover itself doesn't matter.
    const int requests = streamer->keyframeRequests();
    phone->setQueuedSends(0);
    drain();
    EXPECT_EQ(streamer->keyframeRequests(), requests);
}

TEST_F(Streaming, TheScaleStepsBackUpAfterACalmPeriodAndAHelloResetsIt) {
    push(packet(true), 0);
    push(packet(false), 3);  // 0.7 at t = 1000
    push(packet(true), 0);
    // The clock starts at 1000, so 3.5 calm seconds have passed since the drop.
    uptime->set(1003.5);
    push(packet(false), 0);  // 0.84
    EXPECT_EQ(streamer->scales().size(), 2u);
    // One step up multiplies by 1.2: 0.7 × 1.2 = 0.84, compared with a tolerance because of
    // rounding.
    EXPECT_NEAR(streamer->scales().back(), 0.84, 1e-12);

    // A takeover hands the running encoder the full rate at once: stepping up starts
    // only from below it, so it would otherwise keep the old phone's rate for good.
    admit("Next", false);
    EXPECT_DOUBLE_EQ(onQueue([&] { return server->quality().bitrateScale(); }), 1.0);
    // The middle value is compared with itself, as it was checked above; this line fixes the
    // count, the first and the last.
    EXPECT_EQ(streamer->scales(), (std::vector<double>{0.7, streamer->scales()[1], 1.0}));
}

TEST_F(Streaming, AnotherDisplayChosenUnderCongestionStartsAtTheReducedRate) {
    push(packet(true), 0);
    push(packet(false), 3);  // 0.7
    phone->deliverJson(MessageKind::selectDisplay, DisplaySelection{7});
    ASSERT_TRUE(phone->waitFor(MessageKind::displayInfo));
    drain();
    ASSERT_EQ(streamers.count(), 2u);
    // The new streamer is given the lowered scale as its first and only one, so changing display
    // doesn't undo the congestion step.
    EXPECT_EQ(streamers.last()->scales(), std::vector<double>{0.7});
}

TEST_F(Streaming, ATakeoverSendsNoDeltaBeforeItsKeyframe) {
    push(packet(true), 0);
    push(packet(false), 0);
    ASSERT_EQ(phone->countOf(MessageKind::videoFrame), 2u);

    auto next = admit("Next", false);
    next->clearSent();
    // Deltas of the stream the old phone was decoding mean nothing to the new one.
    next->setQueuedSends(0);
    // Pushed directly, because push() would set the queue depth on the replaced phone.
    streamer->pushPacket(packet(false));
    drain();
    EXPECT_EQ(next->countOf(MessageKind::videoFrame), 0u);
    streamer->pushPacket(packet(true, 9));
    streamer->pushPacket(packet(false));
    drain();
    ASSERT_EQ(next->countOf(MessageKind::videoFrame), 2u);
    EXPECT_EQ(next->sent()[0].data, packet(true, 9).encoded());
}

TEST_F(Streaming, APacketThatCannotBeEncodedIsDroppedAndChangesNothing) {
    push(packet(true), 0);
    VideoPacket bad = packet(false);
    bad.parameterSets.assign(256, Data{1});
    // Five queued sends would make an ordinary delta count as congestion, setting the keyframe
    // wait and lowering the scale. Neither happens for a packet that fails to encode.
    push(bad, 5);
    EXPECT_EQ(phone->countOf(MessageKind::videoFrame), 1u);
    EXPECT_FALSE(onQueue([&] { return server->quality().awaitingKeyframe(); }));
    EXPECT_TRUE(streamer->scales().empty());
}

TEST_F(Streaming, NoPhoneNoVideo) {
    phone->deliverClosed();
    drain();
    streamer->pushPacket(packet(true));
    streamer->pushAudio(Data{1});
    drain();
    EXPECT_TRUE(phone->sent().empty());
}

TEST_F(Streaming, AudioGoesOutOnlyWhenWishedAndAtMostEightQueued) {
    // The first row shows that an empty queue isn't enough without the wish; the last two mark the
    // limit, with eight queued sent and nine dropped.
    const struct {
        bool wanted;
        int queued;
        bool sent;
    } cases[] = {{false, 0, false}, {true, 0, true}, {true, 8, true}, {true, 9, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.queued) + (c.wanted ? " wanted" : ""));
        phone->deliverJson(MessageKind::audioControl, AudioControl{c.wanted});
        drain();
        // Clearing after the control message is handled makes the audio packet the first entry,
        // which the payload check relies on.
        phone->clearSent();
        phone->setQueuedSends(c.queued);
        streamer->pushAudio(Data{9, 8, 7});
        drain();
        EXPECT_EQ(phone->countOf(MessageKind::audioPacket), c.sent ? 1u : 0u);
        if (c.sent) {
            EXPECT_EQ(phone->sent()[0].data, (Data{9, 8, 7}));
        }
    }
}

}  // namespace
}  // namespace quorvel::test
