// Admission: pending connections, the 15-second check, newest hello wins, commands
// before hello, the end of a phone's stay and starting the stream.

#include <gtest/gtest.h>

#include "tests/Quorvel_Companion/server/server_fixture.h"

namespace quorvel::test {
namespace {

using Admission = ServerFixture;

// The status answers the hello itself, while the display info depends on the capture having
// started. That is why the order of the two is fixed, and why a failed start leaves only the
// display info out.
TEST_F(Admission, HelloAdmitsReportsAndSendsStatusThenDisplayThenAsksForAKeyframe) {
    startServer();
    auto phone = admit("Pixel 9");
    EXPECT_EQ(lastStatus(), ServerStatus{ServerConnected{"Pixel 9"}});
    EXPECT_EQ(phone->sentKinds(),
              (std::vector<MessageKind>{MessageKind::macStatus, MessageKind::displayInfo}));
    // No update() was called, so the phone gets the default status.
    EXPECT_EQ(phone->last<MacStatus>(MessageKind::macStatus), MacStatus{});
    EXPECT_EQ(phone->last<DisplayInfo>(MessageKind::displayInfo), (DisplayInfo{"Screen 1", 1920, 1080}));
    auto streamer = streamers.last();
    EXPECT_EQ(streamer->keyframeRequests(), 1);
    EXPECT_EQ(streamer->audio(), std::vector<bool>{false});
    // No display was ever selected, so the capture starts without an ID.
    EXPECT_EQ(streamer->startedWith(), std::vector<std::optional<std::uint32_t>>{std::nullopt});
    EXPECT_EQ(injector->bounds(), (DisplayRect{0, 0, 1920, 1080}));
    EXPECT_TRUE(onQueue([&] { return server->isGreeted() && server->pending().empty(); }));
    EXPECT_TRUE(onQueue([&] { return server->quality().awaitingKeyframe(); }));
}

TEST_F(Admission, AnyProtocolVersionIsAccepted) {
    startServer();
    auto phone = connect();
    phone->deliverJson(MessageKind::hello, Hello{99, "Future"});
    drain();
    EXPECT_EQ(lastStatus(), ServerStatus{ServerConnected{"Future"}});
}

TEST_F(Admission, ASecondConnectionWaitsAndIsCancelledAfterTheCheckWhileThePhoneStreamsOn) {
    startServer();
    auto phone = admit("First");
    auto stranger = connect();
    // The check runs on a timer, so the test polls for the cancel instead of draining the queue
    // once.
    ASSERT_TRUE(eventually([&] { return stranger->cancelCount() == 1; }));
    drain();
    EXPECT_EQ(phone->cancelCount(), 0);
    EXPECT_EQ(streamers.last()->stops(), 0);
    EXPECT_EQ(lastStatus(), ServerStatus{ServerConnected{"First"}});
    EXPECT_TRUE(onQueue([&] { return server->pending().empty(); }));
}

TEST_F(Admission, BadHelloOrInputBeforeHelloLeaveTheConnectionPendingUntilTheCheck) {
    startServer();
    auto phone = connect();
    // A lone brace is not valid JSON. The hello fails to decode, and the connection is neither
    // admitted nor cut off at once.
    phone->deliverMessage(MessageKind::hello, Data{'{'});
    phone->deliverJson(MessageKind::input, InputEvent{InputEvents::Click{MouseButton::left}});
    drain();
    // The injector has its own queue. An empty synchronous task there lets any input that was
    // wrongly passed on take effect before the events are checked.
    injector->queue().sync([] {});
    EXPECT_TRUE(events->mouseEvents().empty());
    EXPECT_EQ(onQueue([&] { return server->pending().size(); }), 1u);
    EXPECT_EQ(lastStatus(), ServerStatus{ServerListening{}});
    ASSERT_TRUE(eventually([&] { return phone->cancelCount() == 1; }));
}

TEST_F(Admission, PendingConnectionsIgnoreEverythingButHelloAndCommand) {
    startServer();
    auto phone = connect();
    phone->deliverJson(MessageKind::audioControl, AudioControl{true});
    phone->deliverJson(MessageKind::selectDisplay, DisplaySelection{5});
    phone->deliverMessage(MessageKind::requestClipboard);
    phone->deliverMessage(MessageKind::requestKeyframe);
    phone->deliver(MessageChannel::Message{0, {}});
    phone->deliver(MessageChannel::Message{20, {}});
    phone->deliver(MessageChannel::Ready{});
    phone->deliver(MessageChannel::Waiting{"unreachable"});
    drain();
    // Clipboard requests are answered by way of the main thread, so its tasks must run before an
    // empty sent list proves anything.
    mainThread->runPending();
    EXPECT_TRUE(phone->sent().empty());
    EXPECT_FALSE(onQueue([&] { return server->wantsAudio() || server->selectedDisplayID().has_value(); }));
    EXPECT_EQ(streamers.count(), 0u);
}

TEST_F(Admission, APendingConnectionMaySendOnlySmallFramesUntilItsHello) {
    startServer();
    auto phone = connect();
    EXPECT_EQ(phone->helloLimit(), 64u * 1024);
}

TEST_F(Admission, ACommandWithoutHelloIsCarriedOutAndAnswered) {
    startServer();
    auto phone = connect();
    phone->deliverJson(MessageKind::command, MacCommand::sleep);
    phone->deliverMessage(MessageKind::command, Data{'"', 'x', '"'});  // no such command: ignored
    drain();
    EXPECT_EQ(system->calls(),
              std::vector<RecordingSystemControl::Call>{RecordingSystemControl::Call::sleep});
    // One reply for two messages: the unknown command gets none. The reply has no payload, and an
    // admitted phone does not get it at all.
    EXPECT_EQ(phone->sent(), (std::vector<FakeMessageChannel::Sent>{{MessageKind::commandDone, {}}}));
    EXPECT_EQ(lastStatus(), ServerStatus{ServerListening{}});
    // A command does not count as a hello, so the check still ends this connection.
    ASSERT_TRUE(eventually([&] { return phone->cancelCount() == 1; }));
}

TEST_F(Admission, ANewHelloTakesOverTheRunningStream) {
    startServer();
    auto first = admit("First");
    // Keeps the cancel from closing the channel by itself, so that the test can deliver the close
    // later, when Second is already active.
    first->setClosesOnCancel(false);
    onQueue([&] { return 0; });
    first->deliverJson(MessageKind::audioControl, AudioControl{true});
    first->deliverJson(MessageKind::input, InputEvent{InputEvents::Button{MouseButton::left, true}});
    drain();
    // Without a button held at this point, the empty set after the takeover would prove nothing.
    ASSERT_EQ(injector->heldButtons(), std::set<MouseButton>{MouseButton::left});

    auto second = admit("Second", false);
    EXPECT_EQ(first->cancelCount(), 1);
    EXPECT_EQ(lastStatus(), ServerStatus{ServerConnected{"Second"}});
    EXPECT_EQ(second->sentKinds(),
              (std::vector<MessageKind>{MessageKind::macStatus, MessageKind::displayInfo}));
    auto streamer = streamers.last();
    EXPECT_EQ(streamers.count(), 1u);
    // The running capture is kept, so one streamer counts both hellos: one request for First and
    // one for Second. Second needs its own keyframe to begin decoding in the middle of the stream.
    EXPECT_EQ(streamer->keyframeRequests(), 2);
    EXPECT_EQ(streamer->audio(), (std::vector<bool>{false, true, false}));  // the old stay ended
    EXPECT_TRUE(injector->heldButtons().empty());
    EXPECT_FALSE(onQueue([&] { return server->wantsAudio(); }));

    // The old connection's end changes nothing now.
    first->deliverClosed();
    drain();
    EXPECT_EQ(lastStatus(), ServerStatus{ServerConnected{"Second"}});
    // A close must be matched against the active connection. If any close ended the stay, First's
    // late one would stop the stream under Second.
    EXPECT_EQ(streamer->stops(), 0);
    EXPECT_EQ(onQueue([&] { return server->active(); }), second);
}

TEST_F(Admission, TheEndOfAStayReleasesEverythingAndStopsTheStream) {
    startServer();
    auto phone = admit();
    phone->deliverJson(MessageKind::audioControl, AudioControl{true});
    // Ten bytes are offered and none are sent, so the transfer is still open when the connection
    // closes.
    phone->deliverJson(MessageKind::fileStart, FileOffer{Uuid::random(), "a.txt", 10});
    phone->deliverJson(MessageKind::input, InputEvent{InputEvents::Key{0, true, {}}});
    drain();
    ASSERT_TRUE(files->incoming().has_value());
    ASSERT_FALSE(injector->heldKeys().empty());

    phone->deliverClosed("Connection reset by peer");
    drain();
    // The reason given with the close does not appear in the status; the server simply listens
    // again.
    EXPECT_EQ(lastStatus(), ServerStatus{ServerListening{}});
    EXPECT_FALSE(files->incoming().has_value());
    EXPECT_TRUE(injector->heldKeys().empty());
    EXPECT_EQ(streamers.last()->stops(), 1);
    EXPECT_EQ(streamers.last()->audio().back(), false);
    EXPECT_TRUE(onQueue([&] {
        return !server->wantsAudio() && !server->active() && !server->isGreeted() && !server->streamer();
    }));
}

TEST_F(Admission, MemoryIsHandedBackAfterAStreamAndAFileEnd) {
    startServer();
    auto phone = admit();
    const Uuid id = Uuid::random();
    phone->deliverJson(MessageKind::fileStart, FileOffer{id, "a.txt", 0});
    phone->deliverJson(MessageKind::fileEnd, FileEnd{id});
    ASSERT_TRUE(phone->waitFor(MessageKind::fileResult));
    ASSERT_TRUE(eventually([&] { return memoryReleases->load() == 1; }));
    phone->deliverClosed();
    EXPECT_TRUE(eventually([&] { return memoryReleases->load() == 2; }));
}

TEST_F(Admission, CaptureThatCannotStartIsReportedAndThePhoneStays) {
    // Set before the hello, because that is when the streamer is created and started.
    streamers.settings.startError = "The display cannot be captured.";
    startServer();
    auto phone = admit("Pixel", false);
    // The start fails asynchronously, so the status may still be ServerConnected for a moment
    // after admission.
    ASSERT_TRUE(eventually([&] { return std::holds_alternative<ServerFailed>(*lastStatus()); }));
    EXPECT_EQ(lastStatus(),
              ServerStatus{ServerFailed{"Screen capture failed: The display cannot be captured."}});
    drain();
    EXPECT_EQ(onQueue([&] { return server->streamer(); }), nullptr);
    // A failed capture ends the stream but not the stay: the phone remains the active connection.
    EXPECT_EQ(onQueue([&] { return server->active(); }), phone);
    EXPECT_EQ(phone->countOf(MessageKind::displayInfo), 0u);
}

TEST_F(Admission, APlatformStopIsReportedAndTheNextHelloGetsAFreshCapture) {
    startServer();
    auto phone = admit();
    auto stopped = streamers.last();
    // Without a message the server reports its own general text. The second stop below has one,
    // which is reported unchanged and without the "Screen capture failed: " prefix of a failed
    // start.
    stopped->platformStop(std::nullopt);
    drain();
    EXPECT_EQ(lastStatus(), ServerStatus{ServerFailed{"Screen capture stopped."}});
    EXPECT_EQ(onQueue([&] { return server->streamer(); }), nullptr);
    // The test still holds the streamer that the server has let go, so it can push a packet from
    // the old capture.
    stopped->pushPacket(VideoPacket{true, 1, {}, Data{1}});  // what it still delivers goes nowhere
    drain();
    EXPECT_EQ(phone->countOf(MessageKind::videoFrame), 0u);

    auto next = admit("Next");
    // One streamer for the first phone and one for Next: a stopped capture is not reused, unlike a
    // running one.
    EXPECT_EQ(streamers.count(), 2u);
    streamers.last()->platformStop("The display was disconnected.");
    drain();
    EXPECT_EQ(lastStatus(), ServerStatus{ServerFailed{"The display was disconnected."}});
}

TEST_F(Admission, ADisplayThatChangesSizeIsAnnouncedAgain) {
    startServer();
    auto phone = admit();
    // With the list emptied, the display info found below can only come from the size change.
    phone->clearSent();
    streamers.last()->changeDisplay({"Screen 1", 1280, 720}, {0, 0, 1280, 720});
    drain();
    EXPECT_EQ(phone->last<DisplayInfo>(MessageKind::displayInfo), (DisplayInfo{"Screen 1", 1280, 720}));
    EXPECT_EQ(injector->bounds(), (DisplayRect{0, 0, 1280, 720}));
}

TEST_F(Admission, ACaptureStartThatFinishesAfterThePhoneWasReplacedGoesNowhere) {
    // Holds each start until release(), which leaves First's capture unfinished when Second says
    // hello.
    streamers.settings.holdStart = true;
    startServer();
    auto first = admit("First", false);
    auto firstStreamer = streamers.last();
    ASSERT_TRUE(firstStreamer->waitForStart());
    auto second = admit("Second", false);
    ASSERT_EQ(streamers.count(), 2u);  // the first capture had not started: a fresh one
    // The outdated capture is released first, so its completion arrives while Second is active. It
    // must neither announce a display nor ask for a keyframe.
    firstStreamer->release();
    streamers.last()->release();
    ASSERT_TRUE(second->waitFor(MessageKind::displayInfo));
    drain();
    EXPECT_EQ(first->countOf(MessageKind::displayInfo), 0u);
    EXPECT_EQ(firstStreamer->keyframeRequests(), 0);
    EXPECT_EQ(streamers.last()->keyframeRequests(), 1);
}

TEST_F(Admission, ALateFailureOfAReplacedCaptureLeavesTheNewPhonesStatus) {
    streamers.settings.holdStart = true;
    streamers.settings.startError = "The display went away.";
    startServer();
    auto first = admit("First", false);
    auto firstStreamer = streamers.last();
    ASSERT_TRUE(firstStreamer->waitForStart());
    streamers.settings.startError.reset();
    auto second = admit("Second", false);
    ASSERT_EQ(streamers.count(), 2u);
    streamers.last()->release();
    ASSERT_TRUE(second->waitFor(MessageKind::displayInfo));

    firstStreamer->release();                                                 // its start fails only now
    ASSERT_TRUE(eventually([&] { return firstStreamer.use_count() == 2; }));  // the task let go
    drain();
    EXPECT_EQ(lastStatus(), ServerStatus{ServerConnected{"Second"}});
    EXPECT_EQ(onQueue([&] { return server->streamer(); }), streamers.last());
}

}  // namespace
}  // namespace quorvel::test
