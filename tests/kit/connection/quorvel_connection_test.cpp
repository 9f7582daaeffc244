#include "kit/connection/quorvel_connection.h"

#include <gtest/gtest.h>

#include <asio/read.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "kit/connection/quorvel_listener.h"
#include "kit/pairing/pairing_code.h"
#include "tests/support/bytes_literal.h"
#include "tests/support/connection_recorder.h"

namespace quorvel {
namespace {

using test::ConnectionRecorder;
using test::LoopbackClient;
using test::LoopbackServer;
using Closed = QuorvelConnection::Closed;
using Message = QuorvelConnection::Message;
using Ready = QuorvelConnection::Ready;

const Data secretA = Data(16, 0xA5);
// Differs from secretA in one bit of the last byte (0xA5 becomes 0xA4), so a comparison that
// skipped the tail of the secret would take the two for equal.
const Data secretB = [] {
    Data s = secretA;
    s[15] ^= 0x01;
    return s;
}();

// Builds bytes that can be computed again at the receiver. The i * 31 term alone repeats every 256
// bytes; i >> 13 adds one more every 8192 bytes, so blocks lost or swapped inside a large body
// show up. With seed 1, byte 0 is 1 and byte 8192 is 2, since 8192 * 31 is a multiple of 256.
Data patterned(std::size_t size, std::uint8_t seed) {
    Data data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 13));
    return data;
}

// Waits until every send of `connection` is counted out: the count falls when the
// write's completion runs on the connection's queue, which may come after the peer
// already has the bytes. The count after at most ten seconds.
int queuedSendsOnceWritten(const QuorvelConnection& connection) {
    for (int i = 0; i < 10000 && connection.queuedSends() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return connection.queuedSends();
}

// Sizes around every boundary that matters: empty, the header, TLS records
// (16 KiB), the reader's buffers, and the frame limit itself.
const std::vector<std::size_t> messageSizes = {
    0,     1,     7,     8,     9,      255,     4096,      16383,
    16384, 16385, 65535, 65536, 262144, 1 << 20, 5'000'003, FrameHeader::maxPayloadLength};

TEST(QuorvelConnectionTest, BothEndsReachReadyAndExchangeEverySizeInOrderBothWays) {
    LoopbackServer server(secretA);
    LoopbackClient client(QuorvelConnection::connect(server.endpoint(), secretA));
    ASSERT_TRUE(client.recorder.waitForReady());
    auto [accepted, serverEvents] = server.accepted(0);
    ASSERT_TRUE(accepted);
    ASSERT_TRUE(serverEvents->waitForReady());

    for (std::size_t i = 0; i < messageSizes.size(); ++i) {
        client.connection->send(MessageKind::videoFrame,
                                patterned(messageSizes[i], static_cast<std::uint8_t>(i)));
        accepted->send(MessageKind::fileChunk,
                       patterned(messageSizes[i], static_cast<std::uint8_t>(i + 100)));
    }
    ASSERT_TRUE(serverEvents->waitForMessages(messageSizes.size()));
    ASSERT_TRUE(client.recorder.waitForMessages(messageSizes.size()));

    const auto atServer = serverEvents->messages();
    const auto atClient = client.recorder.messages();
    ASSERT_EQ(atServer.size(), messageSizes.size());
    ASSERT_EQ(atClient.size(), messageSizes.size());
    for (std::size_t i = 0; i < messageSizes.size(); ++i) {
        SCOPED_TRACE(messageSizes[i]);
        EXPECT_EQ(atServer[i].kind, rawValue(MessageKind::videoFrame));
        EXPECT_TRUE(atServer[i].data == patterned(messageSizes[i], static_cast<std::uint8_t>(i)));
        EXPECT_EQ(atClient[i].kind, rawValue(MessageKind::fileChunk));
        EXPECT_TRUE(atClient[i].data == patterned(messageSizes[i], static_cast<std::uint8_t>(i + 100)));
    }
    EXPECT_EQ(queuedSendsOnceWritten(*client.connection), 0);
    EXPECT_EQ(queuedSendsOnceWritten(*accepted), 0);
    EXPECT_EQ(client.recorder.countOf<Ready>(), 1u);
    EXPECT_EQ(client.recorder.countOf<Closed>(), 0u);
}

TEST(QuorvelConnectionTest, EmptyBodiesAndUnknownKindsArriveWithTheirNumbers) {
    LoopbackServer server(secretA);
    LoopbackClient client(QuorvelConnection::connect(server.endpoint(), secretA));
    // There is no wait for Ready before these sends, so the connection has to keep them, in order,
    // until the handshake is done.
    client.connection->send(MessageKind::requestKeyframe, {});  // handed over before ready
    client.connection->send(static_cast<MessageKind>(4242), test::bytesOf("x"));
    auto [accepted, serverEvents] = server.accepted(0);
    ASSERT_TRUE(accepted);
    ASSERT_TRUE(serverEvents->waitForMessages(2));
    // The literal 5 pins the number that requestKeyframe has on the wire. Comparing with rawValue
    // would let a renumbered enum pass.
    EXPECT_EQ(serverEvents->messages()[0], (Message{5, {}}));
    // A kind the enum does not name must reach the handler with its number unchanged, not be
    // dropped or end the connection.
    EXPECT_EQ(serverEvents->messages()[1], (Message{4242, test::bytesOf("x")}));
}

TEST(QuorvelConnectionTest, SendsFromManyThreadsAllArriveInEachThreadsOrder) {
    LoopbackServer server(secretA);
    LoopbackClient client(QuorvelConnection::connect(server.endpoint(), secretA));
    ASSERT_TRUE(client.recorder.waitForReady());
    auto [accepted, serverEvents] = server.accepted(0);
    ASSERT_TRUE(accepted);

    constexpr int threads = 4;
    constexpr int perThread = 300;
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                Data body = {static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(i >> 8),
                             static_cast<std::uint8_t>(i)};
                body.resize(3 + static_cast<std::size_t>(i % 7) * 1000, 0xEE);
                client.connection->send(MessageKind::input, std::move(body));
                (void)client.connection->queuedSends();
            }
        });
    }
    for (auto& s : senders) s.join();
    ASSERT_TRUE(serverEvents->waitForMessages(threads * perThread));
    std::vector<int> next(threads, 0);
    for (const auto& m : serverEvents->messages()) {
        ASSERT_GE(m.data.size(), 3u);
        const int t = m.data[0];
        const int i = (m.data[1] << 8) | m.data[2];
        ASSERT_LT(t, threads);
        EXPECT_EQ(i, next[static_cast<std::size_t>(t)]++);
        EXPECT_EQ(m.data.size(), 3 + static_cast<std::size_t>(i % 7) * 1000);
    }
    EXPECT_EQ(next, std::vector<int>(threads, perThread));
    EXPECT_EQ(queuedSendsOnceWritten(*client.connection), 0);
}

TEST(QuorvelConnectionTest, SendJsonSkipsValuesThatCannotBeEncoded) {
    LoopbackServer server(secretA);
    LoopbackClient client(QuorvelConnection::connect(server.endpoint(), secretA));
    ASSERT_TRUE(client.recorder.waitForReady());
    auto [accepted, serverEvents] = server.accepted(0);
    ASSERT_TRUE(accepted);

    // JSON has no way to write infinity, so encoding this event fails.
    const InputEvent unwritable = InputEvents::Move{std::numeric_limits<double>::infinity(), 0};
    client.connection->sendJson(MessageKind::input, unwritable);
    // The skipped value must never enter the count, or the count would stay above zero with no
    // write to bring it down.
    EXPECT_EQ(client.connection->queuedSends(), 0);

    const InputEvent move = InputEvents::Move{1.5, -2};
    client.connection->sendJson(MessageKind::input, move);
    ASSERT_TRUE(serverEvents->waitForMessages(1));
    // Acts as an end marker. Messages arrive in order, so anything sent for the unwritable event
    // would already be in the list, and exactly two entries prove that nothing was.
    client.connection->send(MessageKind::requestKeyframe, {});
    ASSERT_TRUE(serverEvents->waitForMessages(2));
    const auto messages = serverEvents->messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], (Message{rawValue(MessageKind::input), WireCodec::encode(move)}));
    EXPECT_EQ(messages[1].kind, rawValue(MessageKind::requestKeyframe));
}

// The secret is checked in the handshake, so a mismatch must end both sides before either reports
// Ready.
TEST(QuorvelConnectionTest, DifferentSecretsEndBothSidesWithOneClosedAndNoReady) {
    LoopbackServer server(secretA);
    LoopbackClient client(QuorvelConnection::connect(server.endpoint(), secretB));
    ASSERT_TRUE(client.recorder.waitForClosed());
    auto [accepted, serverEvents] = server.accepted(0);
    ASSERT_TRUE(accepted);
    ASSERT_TRUE(serverEvents->waitForClosed());

    // A cancel after the failure adds nothing.
    client.connection->cancel();
    accepted->cancel();
    // Returns once the work queued before it has run, so a second Closed caused by the cancels
    // would be recorded before the checks below.
    client.connection->queue().sync([] {});
    accepted->queue().sync([] {});
    for (const auto* events : {&client.recorder, serverEvents.get()}) {
        EXPECT_EQ(events->countOf<Ready>(), 0u);
        EXPECT_EQ(events->countOf<Closed>(), 1u);
        // A total of one also rules out kinds of event not named here, such as Waiting.
        EXPECT_EQ(events->events().size(), 1u);
        ASSERT_TRUE(events->closed());
        EXPECT_TRUE(events->closed()->reason.has_value());
    }
}

// The client holds the right secret and changes only the identity, so the refusal cannot come from
// a key mismatch.
TEST(QuorvelConnectionTest, ServerRefusesAnyOtherIdentity) {
    LoopbackServer server(secretA);
    LoopbackClient client(
        QuorvelConnection::connect(server.endpoint(), TransportParameters::presenting(secretA, "quorvem")));
    ASSERT_TRUE(client.recorder.waitForClosed());
    EXPECT_EQ(client.recorder.countOf<Ready>(), 0u);
    ASSERT_TRUE(client.recorder.closed()->reason);
    // In TLS this alert is sent by the server, so finding it in the client's reason shows that the
    // server refused and that the alert got through before the socket closed.
    EXPECT_NE(client.recorder.closed()->reason->find("unknown psk identity"), std::string::npos)
        << *client.recorder.closed()->reason;
    auto [accepted, serverEvents] = server.accepted(0);
    ASSERT_TRUE(serverEvents->waitForClosed());
    EXPECT_EQ(serverEvents->countOf<Ready>(), 0u);
}

TEST(QuorvelConnectionTest, HeaderAnnouncingMoreThanTheLimitClosesTheReceiver) {
    LoopbackServer server(secretA);
    LoopbackClient client(QuorvelConnection::connect(server.endpoint(), secretA));
    ASSERT_TRUE(client.recorder.waitForReady());
    // One byte over the limit, 33554433 in all. The send itself does not refuse it; the receiver
    // does, from the length in the header.
    client.connection->send(MessageKind::fileChunk, Data(FrameHeader::maxPayloadLength + 1));
    auto [accepted, serverEvents] = server.accepted(0);
    ASSERT_TRUE(serverEvents->waitForClosed());
    // The oversized frame must not be delivered, not even in part.
    EXPECT_EQ(serverEvents->countOf<Message>(), 0u);
    EXPECT_EQ(serverEvents->closed()->reason, "The peer sent a frame larger than 33554432 bytes");
    ASSERT_TRUE(client.recorder.waitForClosed());
}

TEST(QuorvelConnectionTest, BeforeAHelloOnlySmallFramesAreTakenAndAGoodHelloLiftsTheLimit) {
    constexpr std::size_t limit = 64 * 1024;
    const Data hello = WireCodec::encode(Hello{1, "Pixel"});
    const struct {
        const char* what;
        std::vector<std::pair<MessageKind, Data>> frames;
        std::size_t delivered;
        std::optional<std::string> closedWith;  // none: still open
    } cases[] = {
        {"at the limit", {{MessageKind::command, Data(limit, 'x')}}, 1, std::nullopt},
        {"one byte over",
         {{MessageKind::fileChunk, Data(limit + 1, 7)}},
         0,
         "The peer sent a frame larger than 65536 bytes before its hello"},
        {"a hello that does not decode lifts nothing",
         {{MessageKind::hello, Data{'{'}}, {MessageKind::fileChunk, Data(limit + 1, 7)}},
         1,
         "The peer sent a frame larger than 65536 bytes before its hello"},
        {"a hello, then at once a large frame",
         {{MessageKind::hello, hello}, {MessageKind::fileChunk, Data(1 << 20, 7)}},
         2,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LoopbackServer server(secretA, {}, limit);
        LoopbackClient client(QuorvelConnection::connect(server.endpoint(), secretA));
        ASSERT_TRUE(client.recorder.waitForReady());
        for (const auto& [kind, data] : c.frames) client.connection->send(kind, data);
        client.connection->send(MessageKind::requestKeyframe, {});  // the end, if it stays open
        auto [accepted, serverEvents] = server.accepted(0);
        if (c.closedWith) {
            ASSERT_TRUE(serverEvents->waitForClosed());
            EXPECT_EQ(serverEvents->closed()->reason, c.closedWith);
            EXPECT_EQ(serverEvents->countOf<Message>(), c.delivered);
        } else {
            ASSERT_TRUE(serverEvents->waitForMessages(c.delivered + 1));
            EXPECT_FALSE(serverEvents->closed());
            EXPECT_EQ(serverEvents->messages().at(c.delivered - 1).data.size(),
                      c.frames.back().second.size());
        }
    }
}

// Only the server's end cancels. Both ends must still report Closed without a reason, the side
// that cancelled as well as the one that saw the stream end.
TEST(QuorvelConnectionTest, PeerEndingTheStreamIsAnOrderlyClose) {
    LoopbackServer server(secretA);
    LoopbackClient client(QuorvelConnection::connect(server.endpoint(), secretA));
    ASSERT_TRUE(client.recorder.waitForReady());
    auto [accepted, serverEvents] = server.accepted(0);
    ASSERT_TRUE(serverEvents->waitForReady());
    accepted->cancel();
    ASSERT_TRUE(serverEvents->waitForClosed());
    EXPECT_EQ(serverEvents->closed(), Closed{});
    ASSERT_TRUE(client.recorder.waitForClosed());
    EXPECT_EQ(client.recorder.closed(), Closed{});
}

TEST(QuorvelConnectionTest, CancelBeforeReadyGivesExactlyOneClosedWithoutReason) {
    LoopbackServer server(secretA);
    ConnectionRecorder recorder;
    auto connection = QuorvelConnection::connect(server.endpoint(), secretA);
    // Start, send and cancel are queued in one turn of the connection's queue, so the
    // cancel runs before anything the connect completes. Called one after the other
    // from this thread, a loaded machine may let the whole handshake finish between
    // them, and `Ready` before a cancel is right.
    connection->queue().sync([&] {
        connection->start(recorder.handler());
        connection->send(MessageKind::hello, test::bytesOf("{}"));
        connection->cancel();
        connection->cancel();
    });
    ASSERT_TRUE(recorder.waitForClosed());
    connection->queue().sync([] {});
    // The full list is compared, so neither a Ready nor a second Closed from the repeated cancel
    // can slip in.
    EXPECT_EQ(recorder.events(), (std::vector<QuorvelConnection::Event>{Closed{}}));
    // The hello was never written, yet it must leave the count when the connection ends.
    EXPECT_EQ(connection->queuedSends(), 0);
}

// Cancels that land anywhere in connecting and the handshake, and cancels racing
// sends from other threads: one closed each time, and every send counted out.
TEST(QuorvelConnectionTest, CancelRacingTheHandshakeAndSendsClosesOnceAndCountsEverySendOut) {
    LoopbackServer server(secretA);
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        LoopbackClient client(QuorvelConnection::connect(server.endpoint(), secretA));
        std::atomic<bool> sending{true};
        std::vector<std::thread> senders;
        // Every fourth round has three sending threads; the others race the cancel against
        // connecting and the handshake alone.
        for (int t = 0; t < (round % 4 == 0 ? 3 : 0); ++t) {
            senders.emplace_back([&] {
                while (sending) client.connection->send(MessageKind::videoFrame, Data(20000, 3));
            });
        }
        // Moves the cancel from 0 to 1350 microseconds after the connect in steps of 150, so that
        // it lands at different stages.
        std::this_thread::sleep_for(std::chrono::microseconds((round % 10) * 150));
        client.connection->cancel();
        ASSERT_TRUE(client.recorder.waitForClosed());
        // The senders run on until Closed has been seen, so some sends come after the cancel;
        // these must be counted out too.
        sending = false;
        for (auto& s : senders) s.join();
        // The completion of a write that the cancel cut short may still be on its way.
        for (int i = 0; i < 2000 && client.connection->queuedSends() != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(client.connection->queuedSends(), 0);
        EXPECT_EQ(client.recorder.countOf<Closed>(), 1u);
        EXPECT_EQ(client.recorder.closed(), Closed{});
    }
}

TEST(QuorvelConnectionTest, UnreachablePeerReportsWaitingUntilCancelled) {
    asio::io_context io;
    // Port 0 lets the kernel pick a free port. The endpoint has to be read while the acceptor is
    // still open.
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    const asio::ip::tcp::endpoint closedPort = probe.local_endpoint();
    probe.close();  // nothing listens there now

    LoopbackClient client(QuorvelConnection::connect(closedPort, secretA));
    // A refused connect is no ending: the client reports Waiting and stays open until it is
    // cancelled.
    ASSERT_TRUE(client.recorder.waitUntil([](const auto& events) {
        return ConnectionRecorder::count<QuorvelConnection::Waiting>(events) > 0;
    }));
    client.connection->cancel();
    ASSERT_TRUE(client.recorder.waitForClosed());
    EXPECT_EQ(client.recorder.closed(), Closed{});
    EXPECT_EQ(client.recorder.countOf<Ready>(), 0u);
}

// A TLS peer written against OpenSSL directly, whose reading the test controls.
class StalledPeer {
public:
    // The acceptor listens as soon as it is built, so a client may connect before
    // acceptAndHandshake is called; the kernel holds the connection until then.
    explicit StalledPeer(ByteView secret)
        : parameters_(TransportParameters::quorvel(secret)),
          acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
          stream_(io_, parameters_->tlsContext()) {}

    asio::ip::tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

    // Both calls block until the client acts, so the tests run this on a thread of its own. They
    // join that thread before they use stream_ themselves, because two threads must not use the
    // stream at once.
    void acceptAndHandshake() {
        acceptor_.accept(stream_.next_layer());
        stream_.handshake(asio::ssl::stream_base::server);
    }

    // Reads `count` whole frames and returns their payload sizes.
    std::vector<std::size_t> readFrames(std::size_t count) {
        std::vector<std::size_t> sizes;
        for (std::size_t i = 0; i < count; ++i) {
            std::array<std::uint8_t, FrameHeader::size> header{};
            // Reads until the buffer is full, so a header or payload spread over several TLS
            // records still comes out whole.
            asio::read(stream_, asio::buffer(header));
            Data payload(FrameHeader::fromBytes(header)->length);
            asio::read(stream_, asio::buffer(payload));
            sizes.push_back(payload.size());
        }
        return sizes;
    }

    // Writes `count` frames of `size` bytes in one write; returns once the socket took them.
    void writeFrames(MessageKind kind, std::size_t count, std::size_t size) {
        Data bytes;
        for (std::size_t i = 0; i < count; ++i) {
            const auto header = FrameHeader::forPayload(rawValue(kind), size)->encoded();
            bytes.insert(bytes.end(), header.begin(), header.end());
            bytes.resize(bytes.size() + size, static_cast<std::uint8_t>(i));
        }
        asio::write(stream_, asio::buffer(bytes));
    }

    // Reads and discards until the stream ends; returns how it ended (asio::error::eof
    // after a close_notify, asio::ssl::error::stream_truncated without one).
    std::error_code readToEnd() {
        std::array<std::uint8_t, 4096> sink{};
        std::error_code error;
        while (!error) stream_.read_some(asio::buffer(sink), error);
        return error;
    }

    // Ends the stream towards the client (no close_notify) and keeps not reading.
    void endStream() { stream_.next_layer().shutdown(asio::socket_base::shutdown_send); }

    // Aborts the connection: the socket closes with a reset, whatever is unread.
    void reset() {
        // Linger with a timeout of zero makes close drop unsent data and send a reset instead of
        // an ordinary end. It has to be set before the close.
        stream_.next_layer().set_option(asio::socket_base::linger(true, 0));
        stream_.next_layer().close();
    }

private:
    // The order of the members matters: stream_ is built from this TLS context and from io_, so
    // both must be initialised before it and destroyed after it.
    std::shared_ptr<TransportParameters> parameters_;
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    asio::ssl::stream<asio::ip::tcp::socket> stream_;
};

// Waits for sends in progress to stop moving, without knowing the final value. Any change starts
// the run of equal looks again: 12, 12, 11 gives a run of 1 and then 0. The result comes after at
// least 100 ms of stillness.
int settledQueuedSends(QuorvelConnection& connection) {
    // The count is settled once it holds still across a few short looks.
    int last = connection.queuedSends();
    for (int stable = 0; stable < 5;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const int now = connection.queuedSends();
        stable = now == last ? stable + 1 : 0;
        last = now;
    }
    return last;
}

TEST(QuorvelConnectionTest, QueuedSendsRisesAgainstAStalledPeerAndFallsWhenItReads) {
    StalledPeer peer(secretA);
    std::thread accepting([&] { peer.acceptAndHandshake(); });
    LoopbackClient client(QuorvelConnection::connect(peer.endpoint(), secretA));
    ASSERT_TRUE(client.recorder.waitForReady());
    accepting.join();

    // 64 frames of 256 KiB make 16 MiB, meant to exceed what the sockets take in while nobody
    // reads.
    constexpr std::size_t count = 64;
    for (std::size_t i = 0; i < count; ++i)
        client.connection->send(MessageKind::videoFrame, Data(256 * 1024, 7));
    // Frames that fit into the socket buffers count as sent, so the bound is loose: up to 54 of
    // the 64, or 13.5 MiB, may be absorbed and the check still holds.
    EXPECT_GE(settledQueuedSends(*client.connection), 10);

    const auto sizes = peer.readFrames(count);
    EXPECT_EQ(sizes, std::vector<std::size_t>(count, 256 * 1024));
    EXPECT_EQ(settledQueuedSends(*client.connection), 0);
}

TEST(QuorvelConnectionTest, RoomBelowALimitIsReportedOnceWhenTheStalledPeerReads) {
    StalledPeer peer(secretA);
    std::thread accepting([&] { peer.acceptAndHandshake(); });
    LoopbackClient client(QuorvelConnection::connect(peer.endpoint(), secretA));
    ASSERT_TRUE(client.recorder.waitForReady());
    accepting.join();

    // Already below: at once, on this thread.
    int immediate = 0;
    client.connection->whenQueuedBelow(3, [&] { ++immediate; });
    EXPECT_EQ(immediate, 1);

    constexpr std::size_t count = 64;
    for (std::size_t i = 0; i < count; ++i)
        client.connection->send(MessageKind::videoFrame, Data(256 * 1024, 7));
    ASSERT_GE(settledQueuedSends(*client.connection), 10);
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    int queuedThen = -1;
    auto onRoom = [&] {
        std::lock_guard lock(mutex);
        ++calls;
        queuedThen = client.connection->queuedSends();
        changed.notify_all();
    };
    client.connection->whenQueuedBelow(3, [] { ADD_FAILURE() << "replaced, never called"; });
    client.connection->whenQueuedBelow(3, onRoom);

    // It runs when the count falls below 3 (which the socket's buffers may allow a
    // little before the peer reads), and once only.
    (void)peer.readFrames(count);
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return calls > 0; }));
    EXPECT_LT(queuedThen, 3);
    lock.unlock();
    EXPECT_EQ(settledQueuedSends(*client.connection), 0);
    lock.lock();
    EXPECT_EQ(calls, 1);
}

// A reset is a failure even when a write under way is the call that meets it first
// (the kernel reports the error once; reads after it see a plain end of stream).
TEST(QuorvelConnectionTest, PeerResetDuringAWriteIsAFailure) {
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        StalledPeer peer(secretA);
        std::thread accepting([&] { peer.acceptAndHandshake(); });
        LoopbackClient client(QuorvelConnection::connect(peer.endpoint(), secretA));
        ASSERT_TRUE(client.recorder.waitForReady());
        accepting.join();
        for (int i = 0; i < 64; ++i) client.connection->send(MessageKind::videoFrame, Data(256 * 1024, 7));
        ASSERT_GE(settledQueuedSends(*client.connection), 1);  // a write is waiting for room
        peer.reset();
        ASSERT_TRUE(client.recorder.waitForClosed());
        client.connection->queue().sync([] {});
        EXPECT_EQ(client.recorder.countOf<Closed>(), 1u);
        const auto reason = client.recorder.closed()->reason;
        ASSERT_TRUE(reason.has_value());
        // The reason must name the reset. A plain end of stream met by a later read must not
        // replace the error that the write saw.
        EXPECT_NE(reason->find("reset"), std::string::npos) << *reason;
        // Frames that can no longer be written must leave the count too.
        EXPECT_EQ(settledQueuedSends(*client.connection), 0);
    }
}

// A peer that ends its stream and reads nothing more closes the connection in
// order; the write waiting for room does not hold the end back.
TEST(QuorvelConnectionTest, PeerEndingTheStreamDuringAWriteIsAnOrderlyClose) {
    StalledPeer peer(secretA);
    std::thread accepting([&] { peer.acceptAndHandshake(); });
    LoopbackClient client(QuorvelConnection::connect(peer.endpoint(), secretA));
    ASSERT_TRUE(client.recorder.waitForReady());
    accepting.join();
    for (int i = 0; i < 64; ++i) client.connection->send(MessageKind::videoFrame, Data(256 * 1024, 7));
    ASSERT_GE(settledQueuedSends(*client.connection), 1);
    peer.endStream();
    ASSERT_TRUE(client.recorder.waitForClosed());
    client.connection->queue().sync([] {});
    // The peer sent no close_notify and many frames were unsent, yet this end counts as orderly,
    // unlike the reset above.
    EXPECT_EQ(client.recorder.closed(), Closed{});
    EXPECT_EQ(client.recorder.countOf<Closed>(), 1u);
    EXPECT_EQ(settledQueuedSends(*client.connection), 0);
}

// A handler that cancels on its first message hears nothing more but the end, even
// when many more messages were already read in the same turn.
TEST(QuorvelConnectionTest, CancelFromTheFirstMessageStopsAllFurtherDelivery) {
    LoopbackServer server(secretA);
    auto client = QuorvelConnection::connect(server.endpoint(), secretA);
    std::mutex mutex;
    std::condition_variable changed;
    int messages = 0;
    int closed = 0;
    int afterClosed = 0;
    // The handler takes the bare pointer, since an owning one would let the connection keep itself
    // alive through its own handler.
    client->start([&, raw = client.get()](QuorvelConnection::Event event) {
        std::lock_guard lock(mutex);
        // Tested before closed is raised, so the first Closed does not count itself while anything
        // after it does, a second Closed included.
        if (closed > 0) ++afterClosed;
        // The mutex is held during this call and is not recursive, so cancel must not deliver
        // Closed from within itself; that would lock the mutex twice.
        if (std::holds_alternative<Message>(event) && ++messages == 1) raw->cancel();
        if (std::holds_alternative<Closed>(event)) ++closed;
        changed.notify_all();
    });
    auto [accepted, serverEvents] = server.accepted(0);
    ASSERT_TRUE(accepted);
    ASSERT_TRUE(serverEvents->waitForReady());
    // About 3 MiB in 200 messages, enough for several to be waiting at the client when the first
    // one cancels.
    for (int i = 0; i < 200; ++i) accepted->send(MessageKind::fileChunk, Data(16 * 1024, 1));
    {
        // The inner scope releases the lock before the sync below. Holding it there would deadlock
        // with a handler that waits for the mutex on the connection's queue.
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return closed > 0; }));
    }
    client->queue().sync([] {});
    std::lock_guard lock(mutex);
    EXPECT_EQ(messages, 1);
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(afterClosed, 0);
}

// A peer that is not ours (plain OpenSSL) sees the cancel as an orderly TLS end.
TEST(QuorvelConnectionTest, CancelEndsTheTlsSessionWithACloseNotify) {
    StalledPeer peer(secretA);
    std::thread accepting([&] { peer.acceptAndHandshake(); });
    LoopbackClient client(QuorvelConnection::connect(peer.endpoint(), secretA));
    ASSERT_TRUE(client.recorder.waitForReady());
    accepting.join();
    client.connection->send(MessageKind::hello, test::bytesOf("{}"));
    client.connection->cancel();
    // The hello sent before the cancel is read and discarded on the way; only how the stream ends
    // is compared.
    EXPECT_EQ(peer.readToEnd(), asio::error::eof);
}

// A peer that opens the connection, sends the first bytes of a hello and stalls is
// let go when the handshake deadline passes.
TEST(QuorvelConnectionTest, AStalledHandshakeEndsAtItsDeadline) {
    QuorvelListener::Limits limits;
    // Short, to keep the test quick. The value comes back in the reason below as 0.3 seconds.
    limits.handshakeDeadline = std::chrono::milliseconds(300);
    LoopbackServer server(secretA, limits);
    asio::io_context io;
    asio::ip::tcp::socket raw(io);
    raw.connect(server.endpoint());
    const std::uint8_t partialHello[] = {0x16, 0x03, 0x01, 0x00, 0xff, 0x01, 0x00, 0x00, 0xfb, 0x03};
    // The socket stays open and silent after this, so nothing but the deadline can end the
    // handshake.
    asio::write(raw, asio::buffer(partialHello));
    auto [accepted, serverEvents] = server.accepted(0);
    ASSERT_TRUE(accepted);
    ASSERT_TRUE(serverEvents->waitForClosed());
    EXPECT_EQ(serverEvents->countOf<Ready>(), 0u);
    ASSERT_TRUE(serverEvents->closed()->reason);
    EXPECT_EQ(*serverEvents->closed()->reason,
              "The peer did not finish the TLS handshake within 0.3 seconds");
    // The peer's end of the socket sees the close.
    std::array<std::uint8_t, 16> sink{};
    std::error_code error;
    // Blocks until the server closes its side. An end of file here means an ordinary close; a
    // reset would give a different error.
    raw.read_some(asio::buffer(sink), error);
    EXPECT_EQ(error, asio::error::eof);
}

// The client tries an unreachable peer again every second; the reason does not
// change, so it is reported once.
TEST(QuorvelConnectionTest, WaitingIsReportedOncePerChangeOfReason) {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    const asio::ip::tcp::endpoint closedPort = probe.local_endpoint();
    probe.close();
    LoopbackClient client(QuorvelConnection::connect(closedPort, secretA));
    // Two and a half delays cover the attempts at about 0, 1 and 2 delays, so reporting every
    // failed attempt would give three events instead of one.
    std::this_thread::sleep_for(QuorvelConnection::retryDelay * 5 / 2);  // three attempts
    EXPECT_EQ(client.recorder.countOf<QuorvelConnection::Waiting>(), 1u);
}

// A send made while the connection reads a run of the peer's frames (a file upload)
// goes out before the rest of the run is read, not after the read turn's budget.
TEST(QuorvelConnectionTest, ASendMadeWhileReadingGoesOutBeforeTheNextFrameIsRead) {
    StalledPeer peer(secretA);
    std::thread accepting([&] { peer.acceptAndHandshake(); });
    auto connection = QuorvelConnection::connect(peer.endpoint(), secretA);
    constexpr std::size_t frames = 8;
    std::mutex mutex;
    std::condition_variable changed;
    bool allWritten = false;
    std::vector<int> queuedAtMessage;  // the connection's queuedSends as each message arrives
    connection->start([&, raw = connection.get()](QuorvelConnection::Event event) {
        if (!std::holds_alternative<Message>(event)) return;
        std::unique_lock lock(mutex);
        queuedAtMessage.push_back(raw->queuedSends());
        if (queuedAtMessage.size() == 1) {
            raw->send(MessageKind::videoFrame, Data(100, 9));
            // The whole run lies in the socket before the turn goes on, so only the
            // turn's own choice can let the send through.
            changed.wait_for(lock, std::chrono::seconds(10), [&] { return allWritten; });
        }
        changed.notify_all();
    });
    accepting.join();
    peer.writeFrames(MessageKind::fileChunk, frames, 4096);
    {
        std::lock_guard lock(mutex);
        allWritten = true;
        changed.notify_all();
    }
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10),
                                     [&] { return queuedAtMessage.size() == frames; }));
        EXPECT_EQ(queuedAtMessage, std::vector<int>({0, 0, 0, 0, 0, 0, 0, 0}));
    }
    EXPECT_EQ(peer.readFrames(1), std::vector<std::size_t>{100});
    connection->cancel();
}

TEST(QuorvelConnectionTest, TwoPartSendsArriveAsOneMessage) {
    LoopbackServer server(secretA);
    LoopbackClient client(QuorvelConnection::connect(server.endpoint(), secretA));
    ASSERT_TRUE(client.recorder.waitForReady());
    auto [accepted, serverEvents] = server.accepted(0);
    ASSERT_TRUE(accepted);
    // Covers both parts empty, either one empty, a short prefix before a large body, and two parts
    // around the 16 KiB record size.
    const std::vector<std::pair<std::size_t, std::size_t>> parts = {
        {0, 0}, {10, 0}, {0, 10}, {19, 1 << 20}, {16384, 16385}};
    std::vector<Data> expected;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        Data prefix = patterned(parts[i].first, static_cast<std::uint8_t>(i));
        Data body = patterned(parts[i].second, static_cast<std::uint8_t>(i + 50));
        // The expected bytes are copied before both parts are moved into the send. The seeds i and
        // i + 50 differ, so parts sent in the wrong order would show.
        Data whole = prefix;
        whole.insert(whole.end(), body.begin(), body.end());
        expected.push_back(std::move(whole));
        MessageChannel& channel = *client.connection;  // through the interface, as the server sends
        channel.send(MessageKind::videoFrame, std::move(prefix), std::move(body));
    }
    ASSERT_TRUE(serverEvents->waitForMessages(parts.size()));
    const auto messages = serverEvents->messages();
    for (std::size_t i = 0; i < parts.size(); ++i) {
        EXPECT_EQ(messages[i].kind, rawValue(MessageKind::videoFrame));
        EXPECT_TRUE(messages[i].data == expected[i]) << i;
    }
    EXPECT_EQ(settledQueuedSends(*client.connection), 0);
}

}  // namespace
}  // namespace quorvel
