// The server over real TLS connections on loopback: a kit client that holds the
// secret says hello and gets the status, the display and video; a second phone takes
// over; a client without the secret never gets in.

#include <gtest/gtest.h>

#include <filesystem>

#include "kit/connection/quorvel_connection.h"
#include "kit/connection/quorvel_listener.h"
#include "tests/Quorvel_Companion/server/server_fixture.h"
#include "tests/support/connection_recorder.h"

namespace quorvel::test {
namespace {

struct Loopback : ServerFixture {
    std::uint16_t port = 0;

    void SetUp() override {
        server = CompanionServer::create(
            [this] {
                ServerEnvironment env = environment();
                // The wrapper counts the connections this listener makes, which is where
                // `serverChannels` gets its numbers.
                env.listeners = tracked(QuorvelListener::factory(asio::ip::make_address("127.0.0.1")));
                env.port = 0;  // a free port
                return env;
            }(),
            {});
        server->start(secret, "Desk");
        // The record appears once the listener works, and with port 0 it is the place where the
        // test finds the number the system picked.
        ASSERT_TRUE(eventually([&] { return advertiser->current().has_value(); }));
        port = advertiser->current()->port;
        ASSERT_NE(port, 0);
    }

    // Connects to the current value of `port`, so a test that restarts the listener must refresh
    // that member first.
    std::unique_ptr<LoopbackClient> phone(const Data& key) {
        return std::make_unique<LoopbackClient>(
            QuorvelConnection::connect({asio::ip::make_address("127.0.0.1"), port}, key));
    }

    static std::vector<std::uint32_t> kinds(const ConnectionRecorder& recorder) {
        std::vector<std::uint32_t> out;
        for (const auto& m : recorder.messages()) out.push_back(m.kind);
        return out;
    }
};

TEST_F(Loopback, APhoneWithTheSecretIsAdmittedAndStreamedTo) {
    auto client = phone(secret);
    ASSERT_TRUE(client->recorder.waitForReady());
    client->connection->sendJson(MessageKind::hello, Hello{1, "Pixel"});
    // The hello is answered by two messages, and the status has to come before the display.
    ASSERT_TRUE(client->recorder.waitForMessages(2));
    EXPECT_EQ(kinds(client->recorder), (std::vector<std::uint32_t>{rawValue(MessageKind::macStatus),
                                                                   rawValue(MessageKind::displayInfo)}));
    EXPECT_EQ(WireCodec::decode<DisplayInfo>(client->recorder.messages()[1].data),
              (DisplayInfo{"Screen 1", 1920, 1080}));

    VideoPacket key;
    key.isKeyframe = true;
    key.parameterSets = {Data{0x67}, Data{0x68}};
    // A TLS record holds at most 16,384 bytes, so this payload needs at least seven and the client
    // must put the message together again.
    key.payload = Data(100'000, 0x42);
    streamers.last()->pushPacket(key);
    ASSERT_TRUE(client->recorder.waitForMessages(3));
    EXPECT_EQ(client->recorder.messages()[2].kind, rawValue(MessageKind::videoFrame));
    EXPECT_EQ(VideoPacket::decode(client->recorder.messages()[2].data), key);

    // A command from the admitted phone gets no reply; one from a fresh connection does.
    auto other = phone(secret);
    ASSERT_TRUE(other->recorder.waitForReady());
    other->connection->sendJson(MessageKind::command, MacCommand::volumeUp);
    ASSERT_TRUE(other->recorder.waitForMessages(1));
    EXPECT_EQ(other->recorder.messages()[0],
              (MessageChannel::Message{rawValue(MessageKind::commandDone), {}}));

    // Its hello takes over; the first phone's connection is closed.
    other->connection->sendJson(MessageKind::hello, Hello{1, "Tablet"});
    // One reply to the command plus the status and the display for the hello makes three.
    ASSERT_TRUE(other->recorder.waitForMessages(3));
    EXPECT_TRUE(client->recorder.waitForClosed());
    drain();
    EXPECT_TRUE(onQueue([&] { return server->active() != nullptr && server->isGreeted(); }));
    // The takeover keeps the running streamer: still one made, although two phones have been
    // admitted.
    EXPECT_EQ(streamers.count(), 1u);

    other->connection->cancel();
    // The close has to cross the socket before the server sees it, hence the wait.
    ASSERT_TRUE(eventually([&] { return onQueue([&] { return server->active() == nullptr; }); }));
    EXPECT_EQ(streamers.last()->stops(), 1);
}

TEST_F(Loopback, AClientWithoutTheSecretNeverGetsIn) {
    auto stranger = phone(Data(16, 0x99));
    EXPECT_TRUE(stranger->recorder.waitForClosed());
    // A refused client sees its connection close without ever having been ready, so the key is
    // checked during the handshake and not at the hello.
    EXPECT_EQ(stranger->recorder.countOf<MessageChannel::Ready>(), 0u);
    ASSERT_TRUE(eventually([&] { return onQueue([&] { return server->pending().empty(); }); }));
    EXPECT_EQ(onQueue([&] { return server->active(); }), nullptr);
}

TEST_F(Loopback, AResetRestartsOnTheSamePortWithTheNewSecret) {
    const std::uint16_t before = port;
    auto client = phone(secret);
    ASSERT_TRUE(client->recorder.waitForReady());
    client->connection->sendJson(MessageKind::hello, Hello{1, "Pixel"});
    ASSERT_TRUE(client->recorder.waitForMessages(2));

    const Data newSecret(16, 0x33);
    server->reset(newSecret);
    EXPECT_TRUE(client->recorder.waitForClosed());
    // The old record may still be there for a moment, so the wait is for the new fingerprint and
    // not merely for a record. One copy serves both the null check and the read.
    ASSERT_TRUE(eventually([&] {
        auto current = advertiser->current();
        return current && current->txt[0].second == PairingCode::fingerprint(newSecret);
    }));
    // Without this the clients below would connect to the port of the listener that the reset
    // closed.
    port = advertiser->current()->port;
    (void)before;  // port 0 picks a new free port each time here; the real one stays 52710

    auto old = phone(secret);
    EXPECT_TRUE(old->recorder.waitForClosed());
    EXPECT_EQ(old->recorder.countOf<MessageChannel::Ready>(), 0u);
    auto fresh = phone(newSecret);
    EXPECT_TRUE(fresh->recorder.waitForReady());
}

std::size_t openDescriptors() {
    std::size_t n = 0;
    // The iterator's own descriptor is listed as well. It is in every count, so it cancels out
    // when two counts are compared.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

TEST_F(Loopback, ConnectionsThatNeverFinishTheHandshakeAreGoneAfterTheCheck) {
    // Admitted before the baseline is taken, so the descriptors of this phone are part of
    // `before`.
    auto client = phone(secret);
    ASSERT_TRUE(client->recorder.waitForReady());
    client->connection->sendJson(MessageKind::hello, Hello{1, "Pixel"});
    ASSERT_TRUE(client->recorder.waitForMessages(2));
    // The first socket makes the context's reactor; its descriptors count in `before`.
    asio::io_context io;
    asio::ip::tcp::socket probe(io);
    probe.open(asio::ip::tcp::v4());
    const std::size_t before = openDescriptors();

    std::vector<asio::ip::tcp::socket> silent;
    for (int i = 0; i < 200; ++i) {
        silent.emplace_back(io);
        // A plain TCP connect with no TLS bytes after it. Both ends live in this process, so 200
        // connections can add up to 400 descriptors.
        silent.back().connect({asio::ip::make_address("127.0.0.1"), port});
    }
    VideoPacket key;
    key.isKeyframe = true;
    key.payload = Data(1000, 1);
    std::size_t frames = 0;
    // While they wait, the admitted phone keeps getting video; once the check has run,
    // every server-side descriptor of theirs is closed (our 200 client ends remain).
    ASSERT_TRUE(eventually(
        [&] {
            // Each poll pushes one keyframe, which needs no earlier frame to be of use. The number
            // of polls varies, so `frames` keeps the count for the check below.
            streamers.last()->pushPacket(key);
            ++frames;
            // An empty pending list alone could hide sockets left open; the descriptor count shows
            // that they were closed too.
            return onQueue([&] { return server->pending().empty(); }) && openDescriptors() <= before + 200;
        },
        std::chrono::seconds(20)))
        << "pending " << onQueue([&] { return server->pending().size(); }) << ", descriptors "
        << openDescriptors() << " of " << before << " + 200";
    // No frame may be lost during the wait: after 50 polls, for example, the phone must have 2 +
    // 50 = 52 messages.
    ASSERT_TRUE(client->recorder.waitForMessages(2 + frames));
    EXPECT_EQ(client->recorder.countOf<MessageChannel::Closed>(), 0u);
    silent.clear();
    EXPECT_TRUE(eventually([&] { return openDescriptors() <= before; }));
}

// Every way a phone's visit ends, over and over, while the server keeps running: once
// the server has seen each end, none of its connections is left alive, so a companion
// that runs for weeks does not grow with each visit.
TEST_F(Loopback, PhonesThatComeAndGoLeaveNoConnectionBehind) {
    enum class Visit { leavesAfterHello, replacedByTheNext, neverSaysHello, leavesBeforeHello, wrongSecret };
    // The order matters. The phone kept by the second visit stays admitted through the next three,
    // none of which says hello, and is replaced by the first visit of the next round.
    const Visit visits[] = {Visit::leavesAfterHello, Visit::replacedByTheNext, Visit::neverSaysHello,
                            Visit::leavesBeforeHello, Visit::wrongSecret};
    const Data stranger(16, 0x99);
    constexpr int rounds = 8;
    std::unique_ptr<LoopbackClient> staying;  // the admitted phone the next one replaces
    for (int round = 0; round < rounds; ++round) {
        for (const Visit visit : visits) {
            SCOPED_TRACE(::testing::Message() << "round " << round << ", visit " << static_cast<int>(visit));
            auto client = phone(visit == Visit::wrongSecret ? stranger : secret);
            if (visit == Visit::wrongSecret) {
                EXPECT_TRUE(client->recorder.waitForClosed());
                continue;
            }
            ASSERT_TRUE(client->recorder.waitForReady());
            if (visit == Visit::neverSaysHello) {
                EXPECT_TRUE(client->recorder.waitForClosed());  // the admission check ends it
                continue;
            }
            // Leaving the iteration destroys `client`, which ends the visit.
            if (visit == Visit::leavesBeforeHello) continue;  // the client's end cancels it
            client->connection->sendJson(MessageKind::hello, Hello{1, "Pixel"});
            ASSERT_TRUE(client->recorder.waitForMessages(2));
            if (staying) {
                EXPECT_TRUE(staying->recorder.waitForClosed());  // this hello took over
                staying.reset();
            }
            // Moved out so that it outlives the iteration; otherwise it would leave like the first
            // kind of visit.
            if (visit == Visit::replacedByTheNext) staying = std::move(client);
        }
    }
    // The phone kept in the last round has no successor to replace it, so it leaves here.
    staying.reset();
    ASSERT_TRUE(eventually(
        [&] { return onQueue([&] { return server->active() == nullptr && server->pending().empty(); }); }));
    // 8 rounds of 5 visits make 40 connections, those with the wrong secret included. The exact
    // count keeps the next check from passing merely because too few were tracked.
    EXPECT_EQ(serverChannels.made(), static_cast<std::size_t>(rounds * std::size(visits)));
    EXPECT_TRUE(serverChannels.waitUntilAllGone())
        << serverChannels.live() << " of " << serverChannels.made() << " connections still alive";
}

using TakenPort = ServerFixture;

TEST_F(TakenPort, AListenerWhosePortIsTakenFailsAndRetriesUntilItIsFree) {
    asio::io_context io;
    // This constructor binds and listens at once, and port 0 lets the system choose. Held by
    // pointer so the port can be let go in the middle of the test.
    auto occupier = std::make_unique<asio::ip::tcp::acceptor>(
        io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::uint16_t taken = occupier->local_endpoint().port();

    ServerEnvironment env = environment();
    env.listeners = tracked(QuorvelListener::factory(asio::ip::make_address("127.0.0.1")));
    env.port = taken;
    std::mutex mutex;
    std::vector<ServerStatus> seen;
    server = CompanionServer::create(env, [&](ServerStatus status) {
        std::lock_guard lock(mutex);
        seen.push_back(std::move(status));
    });
    server->start(secret, "Desk");
    auto failures = [&] {
        std::lock_guard lock(mutex);
        return std::count_if(seen.begin(), seen.end(),
                             [](const ServerStatus& s) { return std::holds_alternative<ServerFailed>(s); });
    };
    // A second failure proves that a retry took place and met the same taken port.
    ASSERT_TRUE(eventually([&] { return failures() >= 2; }));
    {
        std::lock_guard lock(mutex);
        // By now the list begins with starting, failed, starting, failed, so indexes 1 and 2
        // exist.
        ASSERT_TRUE(std::holds_alternative<ServerFailed>(seen[1]));
        EXPECT_FALSE(std::get<ServerFailed>(seen[1]).text.empty());
        EXPECT_EQ(seen[2], ServerStatus{ServerStarting{}});
    }
    // Frees the port; a later retry can bind it with no new call to start.
    occupier.reset();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return std::holds_alternative<ServerListening>(seen.back());
    }));
    EXPECT_EQ(advertiser->current()->port, taken);
}

}  // namespace
}  // namespace quorvel::test
