#pragma once

#include <array>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "kit/connection/buffered_socket.h"
#include "kit/connection/message_channel.h"
#include "kit/connection/transport_parameters.h"
#include "kit/dispatch/serial_queue.h"
#include "kit/wire/bytes.h"
#include "kit/wire/frame_header.h"
#include "kit/wire/frame_reader.h"
#include "kit/wire/message_kind.h"
#include "kit/wire/wire_codec.h"

namespace quorvel {

// One TLS-PSK connection turned into an ordered stream of typed messages.
//
// Transport work, the receive loop and every event run on the connection's own
// "quorvel.connection" queue, so the handler sees one event at a time, in order.
// `send`, `sendJson`, `queuedSends` and `cancel` may be called from any thread.
// While its socket has work outstanding the connection keeps itself alive; it lets
// go once it has closed.
class QuorvelConnection : public MessageChannel, public std::enable_shared_from_this<QuorvelConnection> {
public:
    // Encrypted bytes gathered into one socket write before it is started.
    static constexpr std::size_t flushBatchBytes = 256 * 1024;
    // Bytes read in one turn on the queue before other work gets its turn. A send
    // handed over while a turn runs ends the turn at the next read: outgoing messages
    // (a video frame, a reply) never wait behind a peer's bulk upload.
    static constexpr std::size_t readBudgetBytes = 4 * 1024 * 1024;

    // How long a client waits before trying an unreachable peer again.
    static constexpr std::chrono::milliseconds retryDelay{1000};
    // How long the TLS handshake may take, from its start to `ready`, before the
    // connection gives up on the peer (one that sends a few bytes and stalls).
    static constexpr std::chrono::milliseconds defaultHandshakeDeadline{10'000};

    // Server side: wraps an accepted TCP socket. Nothing starts until `start`.
    static std::shared_ptr<QuorvelConnection> accepted(std::shared_ptr<TransportParameters> parameters,
                                                       asio::ip::tcp::socket socket);
    // Client side: connects to `endpoint` with the parameters of `secret` once started.
    static std::shared_ptr<QuorvelConnection> connect(asio::ip::tcp::endpoint endpoint, ByteView secret);
    static std::shared_ptr<QuorvelConnection> connect(asio::ip::tcp::endpoint endpoint,
                                                      std::shared_ptr<TransportParameters> parameters);

    QuorvelConnection(const QuorvelConnection&) = delete;
    QuorvelConnection& operator=(const QuorvelConnection&) = delete;
    ~QuorvelConnection();

    // The peer's address.
    const asio::ip::tcp::endpoint& endpoint() const { return endpoint_; }
    std::string peerAddress() const override;
    SerialQueue& queue() { return queue_; }

    // Replaces the handshake deadline; call before `start`.
    void setHandshakeDeadline(std::chrono::milliseconds deadline) { handshakeDeadline_ = deadline; }

    // True once the handshake is over, either way (ready, failed or cancelled).
    // Any thread; the listener uses it to count handshakes still under way.
    bool handshakeSettled() const { return handshakeSettled_.load(std::memory_order_acquire); }

    // Stores the handler (replacing an earlier one) and starts the transport. A
    // connection that was cancelled before it started reports its `Closed` to this
    // handler, so the owner learns of the end either way.
    void start(EventHandler onEvent) override;
    void limitFramesUntilHello(std::size_t maxPayload) override;

    // Queues one message; the payload is written as it is, after its 8-byte header.
    // Messages handed over before `ready` go out once the handshake is done.
    void send(MessageKind kind, Data data) override;
    // The same with the payload in two parts, written as header, prefix and body
    // buffers of one gathered write: neither part is copied next to the other.
    void send(MessageKind kind, Data prefix, Data body) override;

    // Messages handed to `send` and not yet written to the transport.
    int queuedSends() const override;
    void whenQueuedBelow(int limit, std::function<void()> onRoom) override;

    // Ends the connection; `closed` with no reason follows unless it already came.
    // No `message` is reported once this has been called. A connection whose
    // handshake is done says goodbye with a TLS close_notify before its socket closes.
    void cancel() override;

private:
    struct Outgoing {
        std::array<std::uint8_t, FrameHeader::size> header;
        Data prefix;  // empty unless sent in two parts
        Data payload;
    };

    QuorvelConnection(std::shared_ptr<TransportParameters> parameters, asio::ip::tcp::endpoint endpoint,
                      bool client);

    void report(Event event);
    void beginConnect();
    void beginHandshake();
    void awaitReadable();
    void drainReads();
    void pumpWrites();
    void enqueue(MessageKind kind, Data prefix, Data payload);
    void finish(std::optional<std::string> reason);
    void sayGoodbye();
    void adjustPending(int delta);
    asio::ip::tcp::socket& socket() { return stream_.next_layer().socket(); }

    std::shared_ptr<TransportParameters> parameters_;
    SerialQueue queue_;
    asio::ssl::stream<BufferedSocket> stream_;
    asio::steady_timer retryTimer_;
    asio::steady_timer handshakeTimer_;
    asio::ip::tcp::endpoint endpoint_;
    const bool client_;
    std::chrono::milliseconds handshakeDeadline_ = defaultHandshakeDeadline;

    mutable std::mutex pendingMutex_;
    int pendingSends_ = 0;
    // Guarded by pendingMutex_: called once the count falls below roomLimit_.
    std::function<void()> onRoom_;
    int roomLimit_ = 0;

    // Sends handed to the queue whose step there has not run yet: raised by `enqueue`
    // on any thread, lowered on the queue, read by a read turn to end itself early.
    std::atomic<int> sendsArriving_{0};

    // Set by `cancel` on any thread: from then on no message is reported.
    std::atomic<bool> cancelRequested_{false};
    std::atomic<bool> handshakeSettled_{false};

    // Confined to queue_.
    EventHandler handler_;
    // The connection closed before any handler was set: `start` reports this end.
    std::optional<std::optional<std::string>> unreportedClose_;
    std::optional<std::string> lastWaitingText_;  // reported once per change
    bool started_ = false;
    bool ready_ = false;
    bool didClose_ = false;
    bool flushing_ = false;     // an asynchronous write of a batch is under way
    int flushingMessages_ = 0;  // messages whose bytes that write carries
    // The peer's end arrived while that write was under way; its completion finishes.
    bool peerEnded_ = false;
    std::optional<std::string> peerEndReason_;
    std::deque<Outgoing> outbox_;
    Data flushBuffer_;  // the bytes of the write under way
    FrameReader reader_;
    bool awaitingHello_ = false;  // reader_ holds the limit of limitFramesUntilHello
    std::vector<FrameReader::Message> delivered_;
};

}  // namespace quorvel
