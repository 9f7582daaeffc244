#include "kit/connection/quorvel_listener.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <asio/write.hpp>
#include <filesystem>
#include <mutex>
#include <thread>

#include "tests/support/bytes_literal.h"
#include "tests/support/child_process.h"
#include "tests/support/connection_recorder.h"

namespace quorvel {
namespace {

using test::LoopbackClient;
using test::LoopbackServer;

const Data secret = Data(16, 0x5A);
const asio::ip::address loopback = asio::ip::make_address("127.0.0.1");

// Records a listener's states from its queue.
struct StateLog {
    std::mutex mutex;
    std::vector<MessageListener::State> states;

    MessageListener::StateHandler handler() {
        return [this](MessageListener::State state) {
            std::lock_guard lock(mutex);
            states.push_back(std::move(state));
        };
    }
    std::vector<MessageListener::State> snapshot() {
        std::lock_guard lock(mutex);
        return states;
    }
};

TEST(QuorvelListenerTest, APortInUseIsAFailedStateAfterStartNotAThrow) {
    SerialQueue queue("quorvel.server");
    auto first = QuorvelListener::make(TransportParameters::quorvel(secret), 0, queue, loopback);
    ASSERT_NE(first->port(), 0);
    const auto factory = QuorvelListener::factory(loopback);
    std::shared_ptr<MessageListener> second;
    ASSERT_NO_THROW(second = factory(secret, first->port(), queue));
    StateLog log;
    second->start(log.handler(), [](std::shared_ptr<MessageChannel>) {});
    queue.sync([] {});
    const std::string text =
        "Port " + std::to_string(first->port()) + " is already in use by another program.";
    EXPECT_EQ(log.snapshot(), (std::vector<MessageListener::State>{MessageListener::Failed{text}}));
    second->cancel();  // after a failure: nothing more
    queue.sync([] {});
    EXPECT_EQ(log.snapshot().size(), 1u);
    first->cancel();
    queue.sync([] {});
}

TEST(QuorvelListenerTest, CancelReportsOnceAndCancelOnTheQueueFreesThePortAtOnce) {
    SerialQueue queue("quorvel.server");
    auto first = QuorvelListener::make(TransportParameters::quorvel(secret), 0, queue, loopback);
    const std::uint16_t port = first->port();
    StateLog firstLog;
    first->start(firstLog.handler(), [](std::shared_ptr<MessageChannel>) {});
    queue.sync([] {});

    // What the server does on its queue to restart: cancel, then create on the port.
    StateLog secondLog;
    std::shared_ptr<MessageListener> second;
    queue.sync([&] {
        first->cancel();
        first->cancel();
        second = QuorvelListener::factory(loopback)(secret, port, queue);
        second->start(secondLog.handler(), [](std::shared_ptr<MessageChannel>) {});
    });
    queue.sync([] {});
    EXPECT_EQ(firstLog.snapshot(), (std::vector<MessageListener::State>{MessageListener::Ready{port},
                                                                        MessageListener::Cancelled{}}));
    EXPECT_EQ(secondLog.snapshot(), (std::vector<MessageListener::State>{MessageListener::Ready{port}}));
    second->cancel();
    queue.sync([] {});
}

// A program started while the port is open (a helper the desktop libraries spawn, say)
// must not inherit the listening socket or a connection's: it would keep the port taken
// after a restart and keep a cancelled connection open towards the phone.
TEST(QuorvelListenerTest, AChildProcessHoldsNeitherThePortNorAConnection) {
    SerialQueue queue("quorvel.server");
    auto first = QuorvelListener::make(TransportParameters::quorvel(secret), 0, queue, loopback);
    const std::uint16_t port = first->port();
    std::mutex mutex;
    std::shared_ptr<QuorvelConnection> accepted;
    test::ConnectionRecorder serverSide;
    first->start([](MessageListener::State) {},
                 [&](std::shared_ptr<MessageChannel> channel) {
                     std::lock_guard lock(mutex);
                     accepted = std::static_pointer_cast<QuorvelConnection>(channel);
                     accepted->start(serverSide.handler());
                 });
    LoopbackClient client(QuorvelConnection::connect({loopback, port}, secret));
    ASSERT_TRUE(client.recorder.waitForReady());
    ASSERT_TRUE(serverSide.waitForReady());

    test::BackgroundProcess child({"sleep", "30"});
    ASSERT_TRUE(child.started());

    StateLog secondLog;
    std::shared_ptr<MessageListener> second;
    queue.sync([&] {
        first->cancel();
        second = QuorvelListener::factory(loopback)(secret, port, queue);
        second->start(secondLog.handler(), [](std::shared_ptr<MessageChannel>) {});
    });
    queue.sync([] {});
    EXPECT_EQ(secondLog.snapshot(), (std::vector<MessageListener::State>{MessageListener::Ready{port}}));

    {
        std::lock_guard lock(mutex);
        accepted->cancel();
    }
    EXPECT_TRUE(client.recorder.waitForClosed(std::chrono::seconds(5)));
    second->cancel();
    queue.sync([] {});
    accepted->queue().sync([] {});
}

TEST(QuorvelListenerTest, TheFactorysListenerAcceptsAClientHoldingTheSecret) {
    SerialQueue queue("quorvel.server");
    auto listener = QuorvelListener::factory(loopback)(secret, 0, queue);
    std::mutex mutex;
    std::optional<std::uint16_t> port;
    std::vector<std::shared_ptr<MessageChannel>> accepted;
    auto serverEvents = std::make_shared<test::ConnectionRecorder>();
    listener->start(
        [&](MessageListener::State state) {
            std::lock_guard lock(mutex);
            if (const auto* ready = std::get_if<MessageListener::Ready>(&state)) port = ready->port;
        },
        [&](std::shared_ptr<MessageChannel> channel) {
            channel->start(serverEvents->handler());
            std::lock_guard lock(mutex);
            accepted.push_back(channel);
        });
    queue.sync([] {});
    ASSERT_TRUE(port);
    {
        LoopbackClient client(QuorvelConnection::connect({loopback, *port}, secret));
        ASSERT_TRUE(client.recorder.waitForReady());
        client.connection->send(MessageKind::hello, test::bytesOf("{}"));
        ASSERT_TRUE(serverEvents->waitForMessages(1));
    }
    listener->cancel();
    queue.sync([] {});
    for (auto& channel : accepted) channel->cancel();
    // The recorder goes with the test: wait for the last event it can get.
    EXPECT_TRUE(serverEvents->waitForClosed());
}

std::size_t openDescriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Sets the soft descriptor limit for the scope of one test.
struct DescriptorLimit {
    rlimit saved{};
    explicit DescriptorLimit(rlim_t soft) {
        getrlimit(RLIMIT_NOFILE, &saved);
        rlimit changed = saved;
        changed.rlim_cur = std::min(soft, saved.rlim_max);
        setrlimit(RLIMIT_NOFILE, &changed);
    }
    ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved); }
};

// Connections from `source` that send the first bytes of a hello and stall.
struct StalledClients {
    asio::io_context io;
    std::vector<asio::ip::tcp::socket> sockets;

    // Opens up to `count`; stops early (false) when the process has no descriptor left.
    bool open(std::size_t count, asio::ip::tcp::endpoint server, asio::ip::address source) {
        static const std::uint8_t partialHello[] = {0x16, 0x03, 0x01, 0x00, 0xff,
                                                    0x01, 0x00, 0x00, 0xfb, 0x03};
        for (std::size_t i = 0; i < count; ++i) {
            asio::ip::tcp::socket socket(io);
            std::error_code error;
            socket.open(asio::ip::tcp::v4(), error);
            if (!error) socket.bind({source, 0}, error);
            if (!error) socket.connect(server, error);
            if (!error) asio::write(socket, asio::buffer(partialHello), error);
            if (error) return false;
            sockets.push_back(std::move(socket));
        }
        return true;
    }
};

// Bare connections that use up every descriptor make accept fail with EMFILE; the
// listener waits that out and accepts again once they are gone.
TEST(QuorvelListenerTest, RunningOutOfDescriptorsPausesAcceptingInsteadOfStoppingIt) {
    LoopbackServer server(secret);
    // While the descriptor table is full, nothing in this process can open one, and
    // that includes UndefinedBehaviorSanitizer: the first time its vptr check meets a
    // dynamic type it probes the vtable through a pipe, and with no descriptor left it
    // reports a valid object as having an "invalid vptr" (its "memory cannot be
    // printed" is the same failed probe). A type that passed once is remembered for
    // the life of the process, so the paths that run while the table is full (accept,
    // handshakes under way, shedding the oldest of them, their error codes) are
    // walked once here, with descriptors to spare, before the flood, and so is the
    // end of a connection (destroying one).
    std::weak_ptr<QuorvelConnection> pairedConnection;
    {
        LoopbackClient paired(QuorvelConnection::connect(server.endpoint(), secret));
        ASSERT_TRUE(paired.recorder.waitForReady());
        pairedConnection = paired.connection;
        StalledClients few;
        ASSERT_TRUE(
            few.open(QuorvelListener::Limits{}.maxPendingPerAddress + 2, server.endpoint(), loopback));
        const std::size_t warmed = 1 + few.sockets.size();
        for (int i = 0; i < 200 && server.acceptedCount() < warmed; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(server.acceptedCount(), warmed);
        ASSERT_TRUE(server.accepted(1).second->waitForClosed());  // the oldest stalled one, shed
    }
    // The rest end as their peers go; the client's connection lets go of itself once
    // its last completion has run.
    for (int i = 0; i < 200 && (server.openCount() > 0 || !pairedConnection.expired()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(server.openCount(), 0u);
    ASSERT_TRUE(pairedConnection.expired());
    {
        DescriptorLimit limit(openDescriptors() + 48);
        StalledClients flood;
        EXPECT_FALSE(flood.open(10'000, server.endpoint(), loopback));  // ran out
        std::this_thread::sleep_for(std::chrono::milliseconds(300));    // accept meets EMFILE meanwhile
    }
    LoopbackClient client(QuorvelConnection::connect(server.endpoint(), secret));
    EXPECT_TRUE(client.recorder.waitForReady(std::chrono::seconds(10)));
    for (const auto& state : server.states())
        EXPECT_FALSE(std::holds_alternative<MessageListener::Failed>(state));
}

// A thousand connections that stall in their handshake neither pile up nor keep a
// peer holding the secret out.
TEST(QuorvelListenerTest, AFloodOfStalledHandshakesIsCappedAndAPairedPeerStillConnects) {
    raiseDescriptorLimit();  // as the program does at start-up
    LoopbackServer server(secret);
    StalledClients flood;
    const auto attacker = asio::ip::make_address("127.0.0.2");
    ASSERT_TRUE(flood.open(500, server.endpoint(), attacker));
    std::thread more([&] { flood.open(500, server.endpoint(), attacker); });
    {
        LoopbackClient client(QuorvelConnection::connect(server.endpoint(), secret));
        EXPECT_TRUE(client.recorder.waitForReady(std::chrono::seconds(10)));
        more.join();
        // Every stalled connection was accepted (once), and at most four of them, all from
        // the attacker's address, are still held; the paired peer stays connected.
        for (int i = 0; i < 200 && server.acceptedCount(attacker) < 1000; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        EXPECT_EQ(server.acceptedCount(attacker), 1000u) << flood.sockets.size() << " stalled connections";
        std::size_t open = 0;
        for (int i = 0; i < 200 && (open = server.openCount(attacker)) > 4; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        EXPECT_LE(open, 4u);
        client.connection->send(MessageKind::hello, test::bytesOf("{}"));
        EXPECT_TRUE(client.recorder.waitForClosed(std::chrono::milliseconds(200)) == false);
    }
}

// Stalled handshakes from many addresses are held to the overall cap.
TEST(QuorvelListenerTest, StalledHandshakesFromManyAddressesAreHeldToTheOverallCap) {
    QuorvelListener::Limits limits;
    limits.maxPending = 8;
    limits.maxPendingPerAddress = 2;
    LoopbackServer server(secret, limits);
    StalledClients flood;
    for (int a = 0; a < 10; ++a) {
        ASSERT_TRUE(
            flood.open(3, server.endpoint(), asio::ip::make_address("127.0.1." + std::to_string(a + 1))));
    }
    for (int i = 0; i < 200 && server.acceptedCount() < 30; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_EQ(server.acceptedCount(), 30u);
    std::size_t open = 0;
    for (int i = 0; i < 200 && (open = server.openCount()) > 8; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_EQ(open, 8u);
    // Each address keeps its two newest, and of those the eight newest stay: the first
    // of every three was shed for its address, everything before the 19th overall.
    for (std::size_t n = 0; n < 30; ++n) {
        const bool kept = n >= 18 && n % 3 != 0;
        EXPECT_EQ(server.accepted(n).second->countOf<QuorvelConnection::Closed>(), kept ? 0u : 1u) << n;
    }
}

}  // namespace
}  // namespace quorvel
