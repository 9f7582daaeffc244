// The admitted phone's messages: the dispatch table, bad payloads, the display choice
// and its persistence, the clipboard on the main thread, files, commands and unlock.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

#include "kit/wire/buffer_pool.h"
#include "tests/Quorvel_Companion/server/server_fixture.h"

namespace quorvel::test {
namespace {

// Each test plays a phone to a companion server built on fakes: it delivers messages through a
// fake channel, lets the server's queues run dry, then compares what the fakes recorded and what
// was sent back. The Dispatch fixture begins with a phone already admitted, while tests that need
// a changed environment build their own server on ServerFixture. Work may hop from the server
// queue to the injector, files or main thread, so a check is meaningful once the right one has
// run: drain() for most, and mainThread->runPending() for clipboard access. Tests that hold one of
// these up must let it go before draining.
struct Dispatch : ServerFixture {
    std::shared_ptr<FakeMessageChannel> phone;

    // Clearing the sent list after admission lets a test treat whatever it finds in phone->sent()
    // as a reaction to its own messages.
    void SetUp() override {
        startServer();
        phone = admit();
        phone->clearSent();
    }
};

TEST_F(Dispatch, InputGoesToTheInjectorAndABadPayloadIsDroppedAlone) {
    // The cut-off JSON goes first, so the button press after it shows that a failed decode costs
    // that one message and neither the connection nor later input.
    phone->deliverMessage(MessageKind::input, Data{'{', '"', 'x'});
    phone->deliverJson(MessageKind::input, InputEvent{InputEvents::Button{MouseButton::right, true}});
    drain();
    EXPECT_EQ(injector->heldButtons(), std::set<MouseButton>{MouseButton::right});
    EXPECT_TRUE(phone->sent().empty());
}

TEST_F(Dispatch, UndecodablePayloadsOfEveryKindChangeNothing) {
    const MessageKind kinds[] = {MessageKind::input,   MessageKind::clipboard,    MessageKind::fileStart,
                                 MessageKind::fileEnd, MessageKind::audioControl, MessageKind::command,
                                 MessageKind::unlock,  MessageKind::selectDisplay};
    // The payloads fail in different ways: a cut-off object, valid JSON of the wrong type, bytes
    // that are not UTF-8, and nothing at all. With eight kinds that makes 32 messages on one
    // connection, which must still be the active one at the end.
    for (const Data& bad : {Data{'{'}, Data{'[', ']'}, Data{0xff, 0xfe}, Data{}}) {
        for (MessageKind kind : kinds) phone->deliverMessage(kind, bad);
    }
    drain();
    // Clipboard writes are made on the main thread and input is performed on the injector's queue.
    // Without running both, the checks below would also pass if a bad payload had been accepted
    // and its effect were merely still waiting.
    mainThread->runPending();
    injector->queue().sync([] {});
    EXPECT_TRUE(phone->sent().empty());
    EXPECT_EQ(clipboard->writeCount(), 0);
    EXPECT_TRUE(system->calls().empty());
    EXPECT_TRUE(events->events().empty());
    // The one streamer is that of the admission; a selectDisplay payload wrongly accepted would
    // have created a second.
    EXPECT_EQ(streamers.count(), 1u);
    // The server's state belongs to its queue, so it is read there and not from the test's thread.
    EXPECT_TRUE(onQueue([&] {
        return server->active() == phone && !server->wantsAudio() && !server->selectedDisplayID() &&
               !files->incoming();
    }));
}

TEST_F(Dispatch, KindsTheCompanionSendsARepeatedHelloAndUnknownNumbersAreIgnored) {
    for (MessageKind kind :
         {MessageKind::displayInfo, MessageKind::videoFrame, MessageKind::macStatus, MessageKind::fileResult,
          MessageKind::audioPacket, MessageKind::commandDone, MessageKind::unlockResult}) {
        phone->deliverMessage(kind, Data{'{', '}'});
    }
    phone->deliverJson(MessageKind::hello, Hello{1, "Again"});
    // These two bypass MessageKind and send raw numbers from both ends of the range. 4,000,000,000
    // fits in 32 unsigned bits but not in 32 signed ones, so it also covers a lookup that narrows
    // the number.
    phone->deliver(MessageChannel::Message{0, {}});
    phone->deliver(MessageChannel::Message{4'000'000'000u, {}});
    drain();
    EXPECT_TRUE(phone->sent().empty());
    // The name is still the one given at admission, so the second hello did not rename the phone
    // to "Again".
    EXPECT_EQ(lastStatus(), ServerStatus{ServerConnected{"Phone"}});
}

TEST_F(Dispatch, RequestKeyframeAndAudioControlReachTheStreamer) {
    auto streamer = streamers.last();
    phone->deliverMessage(MessageKind::requestKeyframe, Data{'x'});  // the payload is not read
    phone->deliverJson(MessageKind::audioControl, AudioControl{true});
    drain();
    // One requestKeyframe message adds one request, as the slow sync test below measures from a
    // baseline, so the 2 here includes one request that this message did not cause.
    EXPECT_EQ(streamer->keyframeRequests(), 2);
    EXPECT_EQ(streamer->audio().back(), true);
    EXPECT_TRUE(onQueue([&] { return server->wantsAudio(); }));
}

TEST_F(Dispatch, AudioWishedBeforeAStreamExistsIsAppliedToTheNextStreamer) {
    // With creation failing, the choice of display 3 ends the admission's streamer and leaves the
    // server with none, which is the state the next two messages have to survive.
    streamers.failCreation = true;
    phone->deliverJson(MessageKind::selectDisplay,
                       DisplaySelection{3});  // stops the stream; none replaces it
    drain();
    ASSERT_EQ(onQueue([&] { return server->streamer(); }), nullptr);
    phone->deliverJson(MessageKind::audioControl, AudioControl{true});
    // A keyframe request with no streamer to pass it to must do no harm.
    phone->deliverMessage(MessageKind::requestKeyframe);
    drain();
    streamers.failCreation = false;
    phone->deliverJson(MessageKind::selectDisplay, DisplaySelection{4});
    drain();
    // The failed creation is not counted: the two are the admission's streamer and the one for
    // display 4.
    ASSERT_EQ(streamers.count(), 2u);
    // The wish was kept by the server and handed to the new streamer exactly once, although the
    // phone did not repeat it.
    EXPECT_EQ(streamers.last()->audio(), std::vector<bool>{true});
}

TEST_F(Dispatch, CommandsFromThePhoneAreCarriedOutWithoutAReply) {
    phone->deliverJson(MessageKind::command, MacCommand::lockScreen);
    phone->deliverJson(MessageKind::command, MacCommand::wakeDisplay);
    phone->deliverJson(MessageKind::command, MacCommand::mute);
    drain();
    EXPECT_EQ(system->calls(),
              (std::vector<RecordingSystemControl::Call>{RecordingSystemControl::Call::lockScreen,
                                                         RecordingSystemControl::Call::wakeDisplay}));
    // Mute does not go through the system control: it becomes a press and a release of the media
    // key, which is why the call list above holds two entries for three commands.
    EXPECT_EQ(events->mediaKeyEvents(),
              (std::vector<MediaKeyEvent>{{MediaKey::mute, true}, {MediaKey::mute, false}}));
    EXPECT_TRUE(phone->sent().empty());
}

TEST_F(Dispatch, SelectingTheSameDisplayDoesNothing) {
    phone->deliverJson(MessageKind::selectDisplay, DisplaySelection{7});
    // The display info comes after the new capture has started. Clearing the sent list before it
    // arrived would let it turn up later and look like a reply to the repeated selection.
    ASSERT_TRUE(phone->waitFor(MessageKind::displayInfo));
    drain();
    phone->clearSent();
    phone->deliverJson(MessageKind::selectDisplay, DisplaySelection{7});
    drain();
    EXPECT_TRUE(phone->sent().empty());
    // The first choice of 7 made the second streamer; the repeated one neither made a third nor
    // stopped the running one.
    EXPECT_EQ(streamers.count(), 2u);
    EXPECT_EQ(streamers.last()->stops(), 0);
}

TEST_F(Dispatch, SelectingAnotherDisplayRestartsCaptureAndIsRemembered) {
    // The fake capture's size and bounds must be in place before the selection, because the new
    // streamer reports them when it starts.
    streamers.settings.byID[2] = DisplayInfo{"Right", 2560, 1440};
    streamers.settings.bounds = {1920, 0, 2560, 1440};
    // The admission's streamer is held here because streamers.last() means the new one after the
    // selection.
    auto first = streamers.last();
    phone->deliverJson(MessageKind::selectDisplay, DisplaySelection{2});
    ASSERT_TRUE(phone->waitFor(MessageKind::displayInfo));
    drain();
    // The status with the new choice goes out before the new picture's size, and nothing else is
    // sent.
    EXPECT_EQ(phone->sentKinds(),
              (std::vector<MessageKind>{MessageKind::macStatus, MessageKind::displayInfo}));
    EXPECT_EQ(phone->last<MacStatus>(MessageKind::macStatus)->selectedDisplayID, 2u);
    EXPECT_EQ(phone->last<DisplayInfo>(MessageKind::displayInfo), (DisplayInfo{"Right", 2560, 1440}));
    EXPECT_EQ(first->stops(), 1);
    EXPECT_EQ(streamers.last()->startedWith(), std::vector<std::optional<std::uint32_t>>{2u});
    // The injector gets the new display's rectangle, whose left edge is at 1920, so that input
    // lands on the display the phone is shown.
    EXPECT_EQ(injector->bounds(), (DisplayRect{1920, 0, 2560, 1440}));
    EXPECT_EQ(defaults->uint32ForKey("displayID"), 2u);

    // A server made later (the next run of the program) starts with that choice.
    auto next = makeServer();
    EXPECT_EQ(next->queue().sync([&] { return next->selectedDisplayID(); }), 2u);
}

TEST_F(Dispatch, TheSameDisplayAgainAfterItsCaptureEndedStartsAFreshOne) {
    phone->deliverJson(MessageKind::selectDisplay, DisplaySelection{7});
    ASSERT_TRUE(phone->waitFor(MessageKind::displayInfo));
    drain();
    // The platform ends the capture by itself while 7 stays the chosen display. Comparing IDs
    // alone would then take the next selection of 7 for no change and leave the phone without a
    // picture.
    streamers.last()->platformStop(std::nullopt);
    drain();
    phone->clearSent();
    phone->deliverJson(MessageKind::selectDisplay, DisplaySelection{7});
    ASSERT_TRUE(phone->waitFor(MessageKind::displayInfo));
    // The three are the admission's streamer, the one that ended and its replacement.
    EXPECT_EQ(streamers.count(), 3u);
    EXPECT_EQ(streamers.last()->startedWith(), std::vector<std::optional<std::uint32_t>>{7u});
}

// A store whose writes wait until the test opens its gate, as a file sync behind a
// large download's would.
class GatedDefaults final : public UserDefaults {
public:
    // The reads pass straight to the store without the gate or its mutex, so they return while a
    // write is being held.
    std::optional<bool> boolForKey(const std::string& key) const override { return store_.boolForKey(key); }
    std::optional<std::string> stringForKey(const std::string& key) const override {
        return store_.stringForKey(key);
    }
    std::optional<std::uint32_t> uint32ForKey(const std::string& key) const override {
        return store_.uint32ForKey(key);
    }
    bool setBool(const std::string& key, bool value) override {
        return pass([&] { return store_.setBool(key, value); });
    }
    bool setString(const std::string& key, const std::string& value) override {
        return pass([&] { return store_.setString(key, value); });
    }
    bool setUInt32(const std::string& key, std::uint32_t value) override {
        return pass([&] {
            // The value is noted after the gate has let the write through, so written_ lists the
            // writes in the order they were made, not the order they were asked for. pass() holds
            // mutex_ here, which guards the list.
            written_.push_back(value);
            return store_.setUInt32(key, value);
        });
    }
    bool remove(const std::string& key) override {
        return pass([&] { return store_.remove(key); });
    }

    // Opening is final: nothing sets open_ back to false, so later writes go through without
    // waiting.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // True while a write is held at the gate, false if none arrives within ten seconds. waiting_
    // drops again once a write passes, so this has to be called before open().
    bool waitForAWrite() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ > 0; });
    }
    std::vector<std::uint32_t> written() {
        std::lock_guard lock(mutex_);
        return written_;
    }

private:
    // Counts the caller as waiting and announces it before blocking, which is what waitForAWrite()
    // looks for. The condition variable gives up the mutex during the wait, so open() can get in;
    // the write itself then runs with the mutex held, one at a time.
    template <class F>
    bool pass(F write) {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
        --waiting_;
        return write();
    }

    MemoryUserDefaults store_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    int waiting_ = 0;
    std::vector<std::uint32_t> written_;
};

// A failed ASSERT returns from the test at once. Opening the gate in a destructor releases a held
// write on that path too, where it would otherwise wait forever. It keeps a reference, so it has
// to be declared after the gate's owner.
struct OpenAtTheEnd {
    GatedDefaults& gate;
    ~OpenAtTheEnd() { gate.open(); }
};

TEST_F(ServerFixture, TheDisplayChoiceIsWrittenOffTheServerQueueAndTheNewestWins) {
    auto gated = std::make_shared<GatedDefaults>();
    ServerEnvironment env = environment();
    env.defaults = gated;
    server = CompanionServer::create(env, {});
    const OpenAtTheEnd opened{*gated};  // whatever fails, nothing stays held
    server->start(secret, "Desk");
    server->queue().sync([] {});
    auto phone = admit();
    phone->clearSent();

    phone->deliverJson(MessageKind::selectDisplay, DisplaySelection{4});
    // From here a write of 4 is known to be held, so the second choice is made while the store is
    // blocked.
    ASSERT_TRUE(gated->waitForAWrite());
    // The write waits; the queue goes on: the status and the new capture's display.
    ASSERT_TRUE(phone->waitFor(MessageKind::displayInfo));
    phone->deliverJson(MessageKind::selectDisplay, DisplaySelection{7});
    // The count of 2 waits for the second display info; the first is still in the sent list and
    // would satisfy a plain wait.
    ASSERT_TRUE(phone->waitFor(MessageKind::displayInfo, 2));
    EXPECT_EQ(phone->countOf(MessageKind::macStatus), 2u);

    gated->open();
    // The flush follows the opening because it waits for the pending writes, and a closed gate
    // would never let them finish.
    server->settings().flush();
    EXPECT_EQ(gated->uint32ForKey("displayID"), 7u);
    // Just the last write is compared: the newest choice must win, however many writes came before
    // it.
    EXPECT_EQ(gated->written().back(), 7u);
}

TEST_F(ServerFixture, AChoiceHandedOverIsWrittenEvenWhenTheServerGoesFirst) {
    auto gated = std::make_shared<GatedDefaults>();
    ServerEnvironment env = environment();
    env.defaults = gated;
    server = CompanionServer::create(env, {});
    server->start(secret, "Desk");
    server->queue().sync([] {});
    auto phone = admit();
    phone->deliverJson(MessageKind::selectDisplay, DisplaySelection{5});
    ASSERT_TRUE(gated->waitForAWrite());
    // The weak pointer shows when the server is really gone, since dropping the test's own
    // reference need not be the last one.
    std::weak_ptr<CompanionServer> weak = server;
    server->queue().sync([] {});
    server.reset();
    ASSERT_TRUE(eventually([&] { return weak.expired(); }));
    // The gate opens after the server has been destroyed, so the write of 5 has to be kept alive
    // by something other than the server.
    gated->open();
    EXPECT_TRUE(eventually([&] { return gated->uint32ForKey("displayID") == 5u; }));
}

TEST(DispatchDefaults, AStoredDisplayIDThatIsNotAUInt32ReadsAsAbsent) {
    auto defaults = std::make_shared<MemoryUserDefaults>();
    // The text "2" looks like a number but was stored as a string, and must not be converted into
    // display 2.
    defaults->setString("displayID", "2");
    ServerEnvironment env;
    env.defaults = defaults;
    auto server = CompanionServer::create(env, {});
    EXPECT_EQ(server->queue().sync([&] { return server->selectedDisplayID(); }), std::nullopt);
}

TEST_F(Dispatch, TheClipboardIsReadAndWrittenOnTheMainThread) {
    clipboard->setContents({"on the computer", std::nullopt, std::nullopt});
    phone->deliverMessage(MessageKind::requestClipboard);
    phone->deliverJson(MessageKind::clipboard, ClipboardItem{"from the phone", std::nullopt});
    drain();
    EXPECT_TRUE(phone->sent().empty());  // nothing until the main thread runs
    EXPECT_EQ(clipboard->writeCount(), 0);
    bool onMain = false;
    // The test's own probe is the third task, after the clipboard read and write, hence the 3 that
    // runPending() returns.
    mainThread->post([&] { onMain = mainThread->isCurrent(); });
    EXPECT_EQ(mainThread->runPending(), 3);
    EXPECT_TRUE(onMain);
    // The reply holds the old text although the phone's write was right behind the request, so the
    // two ran in the order they were received.
    EXPECT_EQ(phone->last<ClipboardItem>(MessageKind::clipboard),
              (ClipboardItem{"on the computer", std::nullopt}));
    EXPECT_EQ(clipboard->contents().text, "from the phone");
}

// Holds the injector inside the first piece of text it types until opened.
struct TypingGate {
    // The hook runs on whichever thread posts the event and blocks it there. exchange() returns
    // false for the first text event alone, so that one waits while key events and later text
    // pass.
    explicit TypingGate(RecordingEventServices& events) : events(events) {
        events.setOnPost([this](const PostedEvent& e) {
            if (std::holds_alternative<TextEvent>(e) && !entered.exchange(true)) opened.wait();
        });
    }
    // The gate is opened before the hook is taken away, so a thread waiting inside the hook can
    // leave it. The hook refers to this object and must not stay behind.
    ~TypingGate() {
        open();
        events.setOnPost({});
    }
    // Tests open the gate themselves and the destructor does so again; the exchange lets one call
    // reach set_value(), which throws when called a second time.
    void open() {
        if (!isOpen.exchange(true)) opening.set_value();
    }

    RecordingEventServices& events;
    std::promise<void> opening;
    // Initialised from the promise above, so it must stay declared after it.
    std::shared_future<void> opened = opening.get_future().share();
    std::atomic<bool> entered{false}, isOpen{false};
};

// One text may be posted in several pieces, so they are joined before being compared.
std::u16string typedText(const RecordingEventServices& events) {
    std::u16string typed;
    for (const auto& t : events.textEvents()) typed += t.units;
    return typed;
}

// A clipboard request is answered, and a clipboard write made, only once the input
// received before it has been performed: the reply tells the phone its typing is done,
// and reads and writes keep their order.
TEST_F(Dispatch, TheClipboardWaitsForTheInputBeforeIt) {
    clipboard->setContents({"before", std::nullopt, std::nullopt});
    TypingGate gate(*events);
    phone->deliverJson(MessageKind::input, InputEvent{InputEvents::Text{std::string(200, 'a')}});
    phone->deliverMessage(MessageKind::requestClipboard);
    phone->deliverJson(MessageKind::clipboard, ClipboardItem{"after", std::nullopt});
    // drain() would wait for the held injector, so just the server queue is run. It is passed
    // several times because a task may queue another one behind it.
    for (int i = 0; i < 4; ++i) server->queue().sync([] {});
    ASSERT_TRUE(eventually([&] { return gate.entered.load(); }));
    // Zero means that neither the read nor the write has even been posted to the main thread, not
    // merely that they have not finished.
    EXPECT_EQ(mainThread->runPending(), 0);
    EXPECT_EQ(phone->countOf(MessageKind::clipboard), 0u);

    gate.open();
    // Waiting for the injector's queue makes sure the typing is over and both clipboard tasks have
    // been handed on before they are counted.
    injector->queue().sync([] {});
    EXPECT_EQ(mainThread->runPending(), 2);
    EXPECT_EQ(typedText(*events), std::u16string(200, u'a'));
    EXPECT_EQ(phone->last<ClipboardItem>(MessageKind::clipboard), (ClipboardItem{"before", std::nullopt}));
    EXPECT_EQ(clipboard->contents().text, "after");
}

// What a phone sent is typed even when it leaves, or another phone takes over, before
// the typing ran; only then are the keys it held released.
TEST_F(Dispatch, TextSentBeforeTheStayEndsIsStillTyped) {
    for (bool takeover : {false, true}) {
        SCOPED_TRACE(takeover ? "takeover" : "the phone closed");
        events->clearEvents();
        auto gate = std::make_unique<TypingGate>(*events);
        // Key 56 is pressed and not released by the phone. It is not a text event, so it passes
        // the gate and is held down when the stay ends.
        phone->deliverJson(MessageKind::input, InputEvent{InputEvents::Key{56, true, {}}});
        phone->deliverJson(MessageKind::input, InputEvent{InputEvents::Text{std::string(200, 'a')}});
        for (int i = 0; i < 4; ++i) server->queue().sync([] {});
        ASSERT_TRUE(eventually([&] { return gate->entered.load(); }));
        if (takeover) {
            // Not connect(): its drain would wait for the held injector.
            auto next = std::make_shared<FakeMessageChannel>();
            listeners.last()->connect(next);
            for (int i = 0; i < 4; ++i) server->queue().sync([] {});
            next->deliverJson(MessageKind::hello, Hello{1, "Tablet"});
            for (int i = 0; i < 4; ++i) server->queue().sync([] {});
            phone = next;
        } else {
            phone->deliverClosed();
            for (int i = 0; i < 4; ++i) server->queue().sync([] {});
        }
        gate->open();
        drain();
        // Destroying the gate takes its hook off the event services before the next pass installs
        // another.
        gate.reset();
        EXPECT_EQ(typedText(*events), std::u16string(200, u'a'));
        EXPECT_TRUE(injector->heldKeys().empty());
        // The release of key 56 is the very last event, so it came after all 200 characters; an
        // earlier release would have changed the key state under the text still to be typed.
        EXPECT_EQ(events->events().back(), PostedEvent(KeyboardEvent{56, false, {}}));
        // The closed phone cannot be used again, so the takeover pass gets a newly admitted one.
        if (!takeover) phone = admit();
    }
}

TEST_F(Dispatch, AnEmptyClipboardIsAnsweredWithAnEmptyObject) {
    phone->deliverMessage(MessageKind::requestClipboard);
    drain();
    mainThread->runPending();
    ASSERT_EQ(phone->countOf(MessageKind::clipboard), 1u);
    // Absent text and picture are left out of the JSON, and the phone still gets an answer instead
    // of waiting for one.
    EXPECT_EQ(phone->sent()[0].data, (Data{'{', '}'}));
}

TEST_F(Dispatch, FilesLandInDownloadsAndAStrayChunkGetsNoReply) {
    // No fileStart came before this chunk, so there is no transfer to report on. The real transfer
    // below must not be disturbed by its three bytes.
    phone->deliverMessage(MessageKind::fileChunk, Data{1, 2, 3});
    drain();
    EXPECT_TRUE(phone->sent().empty());

    const Uuid id = Uuid::random();
    phone->deliverJson(MessageKind::fileStart, FileOffer{id, "notes.txt", 3});
    phone->deliverMessage(MessageKind::fileChunk, Data{'a', 'b', 'c'});
    phone->deliverJson(MessageKind::fileEnd, FileEnd{id});
    drain();
    ASSERT_EQ(phone->sentKinds(), std::vector<MessageKind>{MessageKind::fileResult});
    const auto result = phone->last<FileResult>(MessageKind::fileResult);
    EXPECT_EQ(result->id, id);
    EXPECT_EQ(result->savedName, "notes.txt");
    EXPECT_EQ(result->error, std::nullopt);
}

// A written chunk's buffer is kept for the next chunk to be read into, and none is kept
// once the transfer has ended or its phone has left.
TEST_F(Dispatch, WrittenChunkBuffersAreKeptForReuseUntilTheTransferEnds) {
    BufferPool& pool = BufferPool::payloads();
    constexpr std::size_t chunkSize = 256 * 1024;
    for (const bool phoneLeaves : {false, true}) {
        SCOPED_TRACE(phoneLeaves ? "the phone leaves" : "the transfer ends");
        // The pool is shared beyond this test, so buffers left by earlier work are dropped before
        // counting.
        pool.clear();
        const Uuid id = Uuid::random();
        // Two chunks of 262,144 bytes are announced, 524,288 in all, so the transfer is still open
        // after the first and its buffer is worth keeping.
        phone->deliverJson(MessageKind::fileStart, FileOffer{id, "chunks.bin", std::int64_t(2 * chunkSize)});
        phone->deliverMessage(MessageKind::fileChunk, Data(chunkSize, 1));
        drain();
        EXPECT_EQ(pool.kept(), 1u);
        phone->deliverMessage(MessageKind::fileChunk, Data(chunkSize, 2));
        if (phoneLeaves) {
            phone->deliverClosed();
            drain();
            EXPECT_EQ(pool.kept(), 0u);
            // A phone that has left gets no result, and its file is incomplete, so the checks
            // below apply to the finished transfer alone. This pass comes last because it uses up
            // the fixture's phone.
            break;
        }
        phone->deliverJson(MessageKind::fileEnd, FileEnd{id});
        drain();
        EXPECT_EQ(pool.kept(), 0u);
        ASSERT_EQ(phone->countOf(MessageKind::fileResult), 1u);
        EXPECT_EQ(phone->last<FileResult>(MessageKind::fileResult)->savedName, "chunks.bin");
        std::error_code error;
        // The first half is ones and the second twos, so swapped, lost or overwritten chunks would
        // show.
        Data whole(chunkSize, 1);
        whole.resize(2 * chunkSize, 2);
        EXPECT_EQ(fileSystem->contents(fileSystem->downloadsDirectory(error) / "chunks.bin"), whole);
    }
}

TEST_F(Dispatch, OnlyASavedFileIsAnnouncedOnTheComputer) {
    // A transfer that fails (one byte more than announced) tells the phone, not the user.
    const Uuid refused = Uuid::random();
    phone->deliverJson(MessageKind::fileStart, FileOffer{refused, "big.bin", 2});
    phone->deliverMessage(MessageKind::fileChunk, Data{1, 2, 3});
    phone->deliverJson(MessageKind::fileEnd, FileEnd{refused});
    drain();
    EXPECT_TRUE(notifier->shown().empty());

    // A second file of a taken name is announced under the name it was saved as.
    for (int i = 0; i < 2; ++i) {
        const Uuid id = Uuid::random();
        phone->deliverJson(MessageKind::fileStart, FileOffer{id, "report.pdf", 1});
        phone->deliverMessage(MessageKind::fileChunk, Data{'x'});
        phone->deliverJson(MessageKind::fileEnd, FileEnd{id});
    }
    drain();
    ASSERT_EQ(notifier->shown().size(), 2u);
    EXPECT_EQ(notifier->shown()[0].title, "Received report.pdf");
    EXPECT_EQ(notifier->shown()[1].title, "Received report 2.pdf");
}

TEST_F(Dispatch, ASlowFileSyncHoldsUpNeitherInputNorThePicture) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Holds the files queue inside the sync until the promise is set. The future is captured by
    // value, so the hook has its own handle on it.
    fileSystem->beforeSync = [released] { released.wait(); };
    // The streamer has already been asked for keyframes, so the check below counts from here.
    const int keyframes = streamers.last()->keyframeRequests();
    const Uuid id = Uuid::random();
    phone->deliverJson(MessageKind::fileStart, FileOffer{id, "big.bin", 2});
    phone->deliverMessage(MessageKind::fileChunk, Data{1, 2});
    phone->deliverJson(MessageKind::fileEnd, FileEnd{id});
    phone->deliverJson(MessageKind::input, InputEvent{InputEvents::Button{MouseButton::left, true}});
    phone->deliverMessage(MessageKind::requestKeyframe);
    // Only the server's queue: the files queue is still inside the sync.
    for (int i = 0; i < 4; ++i) server->queue().sync([] {});
    injector->queue().sync([] {});
    EXPECT_EQ(injector->heldButtons(), std::set<MouseButton>{MouseButton::left});
    EXPECT_EQ(streamers.last()->keyframeRequests(), keyframes + 1);
    // The phone must not be told that the file is saved while its sync is still running.
    EXPECT_EQ(phone->countOf(MessageKind::fileResult), 0u);

    // The release has to come before drain(), which also waits for the files queue and would
    // otherwise never return.
    release.set_value();
    drain();
    ASSERT_EQ(phone->countOf(MessageKind::fileResult), 1u);
    EXPECT_EQ(phone->last<FileResult>(MessageKind::fileResult)->savedName, "big.bin");
}

TEST_F(Dispatch, UnlockIsRefusedUnlessAllowedAndTheReplyGoesToTheAskingConnection) {
    phone->deliverJson(MessageKind::unlock, UnlockRequest{"hunter2"});
    ASSERT_TRUE(phone->waitFor(MessageKind::unlockResult));
    EXPECT_EQ(phone->last<UnlockResult>(MessageKind::unlockResult),
              UnlockResult{UnlockResult::Outcome::notAllowed});

    MacStatus allowed;
    allowed.canCapture = true;
    allowed.canControl = true;
    allowed.allowsUnlock = true;
    server->update(allowed);
    // With unlocking allowed, the refusal no longer applies and the screen's own state decides: it
    // is not locked, so the password must not be typed into whatever has the focus.
    events->setScreenLocked(false);
    phone->deliverJson(MessageKind::unlock, UnlockRequest{"hunter2"});
    // The refusal is still in the sent list, so the wait is for a second result.
    ASSERT_TRUE(phone->waitFor(MessageKind::unlockResult, 2));
    EXPECT_EQ(phone->last<UnlockResult>(MessageKind::unlockResult),
              UnlockResult{UnlockResult::Outcome::alreadyUnlocked});
    EXPECT_TRUE(events->keyboardEvents().empty());
}

TEST_F(Dispatch, AnUnlockThatTypedThePasswordIsAnnouncedOnTheComputer) {
    MacStatus allowed;
    allowed.canCapture = true;
    allowed.canControl = true;
    allowed.allowsUnlock = true;
    server->update(allowed);
    // Locked at every check until the password and Return are typed.
    std::atomic<int> checks{0};
    // The first four checks answer locked and the fifth and later ones unlocked. The count depends
    // on how often the unlock looks at the screen, so a change there that adds or removes a check
    // needs a new number here.
    events->setScreenLockedFunction([&checks] { return ++checks <= 4; });
    phone->deliverJson(MessageKind::unlock, UnlockRequest{"hunter2"});
    ASSERT_TRUE(phone->waitFor(MessageKind::unlockResult));
    ASSERT_EQ(phone->last<UnlockResult>(MessageKind::unlockResult),
              UnlockResult{UnlockResult::Outcome::unlocked});
    // The notification is shown separately from the reply and may come after it, so it is waited
    // for.
    ASSERT_TRUE(eventually([&] { return notifier->shown().size() == 1; }));
    const DesktopNotification shown = notifier->shown()[0];
    EXPECT_EQ(shown.title, "Your iPhone unlocked this computer");
    EXPECT_EQ(shown.title.find("hunter2"), std::string::npos);
    EXPECT_EQ(shown.body.find("hunter2"), std::string::npos);
    // The function above refers to the local counter, so a fixed answer takes its place before the
    // test returns.
    events->setScreenLocked(false);
}

// Without an input service (no display server) there is no injector; an unlock is still
// answered: noAccessibility, or notAllowed while the user has not allowed unlocking.
TEST_F(ServerFixture, UnlockWithoutAnInjectorIsAnswered) {
    ServerEnvironment env = environment();
    env.injector = nullptr;
    server = CompanionServer::create(env, {});
    server->start(secret, "Desk");
    drain();
    auto phone = admit();
    for (bool allowed : {false, true}) {
        MacStatus status;
        status.canCapture = true;
        status.allowsUnlock = allowed;
        server->update(status);
        // Cleared on each pass so that the wait finds this pass's answer and not the one before.
        phone->clearSent();
        phone->deliverJson(MessageKind::unlock, UnlockRequest{"hunter2"});
        ASSERT_TRUE(phone->waitFor(MessageKind::unlockResult));
        EXPECT_EQ(phone->last<UnlockResult>(MessageKind::unlockResult),
                  UnlockResult{allowed ? UnlockResult::Outcome::noAccessibility
                                       : UnlockResult::Outcome::notAllowed});
    }
}

}  // namespace
}  // namespace quorvel::test
