#include "kit/connection/quorvel_connection.h"

#include <asio/connect.hpp>
#include <asio/ssl/error.hpp>
#include <asio/write.hpp>
#include <cassert>
#include <cstdio>
#include <string>
#include <utility>

namespace quorvel {
namespace {

std::string oversizedFrameText(std::size_t limit, bool beforeHello) {
    return "The peer sent a frame larger than " + std::to_string(limit) + " bytes" +
           (beforeHello ? " before its hello" : "");
}

bool isHello(const FrameReader::Message& message) {
    if (message.kind != rawValue(MessageKind::hello)) return false;
    try {
        (void)WireCodec::decode<Hello>(message.payload);
        return true;
    } catch (const CodecError&) {
        return false;
    }
}

void closeSocket(asio::ip::tcp::socket& socket) {
    std::error_code ignored;
    if (!socket.is_open()) return;
    socket.shutdown(asio::socket_base::shutdown_both, ignored);
    socket.close(ignored);
}

}  // namespace

std::shared_ptr<QuorvelConnection> QuorvelConnection::accepted(
    std::shared_ptr<TransportParameters> parameters, asio::ip::tcp::socket socket) {
    std::error_code error;
    const auto remote = socket.remote_endpoint(error);
    std::shared_ptr<QuorvelConnection> connection(
        new QuorvelConnection(std::move(parameters), remote, false));
    // Move the descriptor onto a socket bound to this connection's own queue, so
    // every completion runs there.
    if (socket.is_open()) {
        const auto protocol = socket.local_endpoint(error).protocol();
        const auto handle = socket.release(error);
        if (!error) connection->socket().assign(protocol, handle, error);
    }
    if (connection->socket().is_open()) connection->parameters_->applyTcpOptions(connection->socket());
    return connection;
}

std::shared_ptr<QuorvelConnection> QuorvelConnection::connect(asio::ip::tcp::endpoint endpoint,
                                                              ByteView secret) {
    return connect(endpoint, TransportParameters::quorvel(secret));
}

std::shared_ptr<QuorvelConnection> QuorvelConnection::connect(
    asio::ip::tcp::endpoint endpoint, std::shared_ptr<TransportParameters> parameters) {
    return std::shared_ptr<QuorvelConnection>(new QuorvelConnection(std::move(parameters), endpoint, true));
}

QuorvelConnection::QuorvelConnection(std::shared_ptr<TransportParameters> parameters,
                                     asio::ip::tcp::endpoint endpoint, bool client)
    : parameters_(std::move(parameters)),
      queue_("quorvel.connection"),
      stream_(queue_.executor(), parameters_->tlsContext()),
      retryTimer_(queue_.executor()),
      handshakeTimer_(queue_.executor()),
      endpoint_(endpoint),
      client_(client) {}

QuorvelConnection::~QuorvelConnection() = default;

std::string QuorvelConnection::peerAddress() const {
    const auto address = endpoint_.address();
    const auto port = std::to_string(endpoint_.port());
    return address.is_v6() ? "[" + address.to_string() + "]:" + port : address.to_string() + ":" + port;
}

void QuorvelConnection::start(EventHandler onEvent) {
    queue_.async([self = shared_from_this(), onEvent = std::move(onEvent)]() mutable {
        if (self->didClose_) {
            // Ended before it started (shed by the listener, or cancelled): this
            // handler has not heard of it yet.
            if (self->unreportedClose_ && onEvent) {
                auto reason = std::move(*self->unreportedClose_);
                self->unreportedClose_.reset();
                onEvent(Closed{std::move(reason)});
            }
            return;
        }
        self->handler_ = std::move(onEvent);
        if (self->started_) return;
        self->started_ = true;
        if (self->client_)
            self->beginConnect();
        else
            self->beginHandshake();
    });
}

void QuorvelConnection::limitFramesUntilHello(std::size_t maxPayload) {
    // Queued ahead of the work start() queues, so the first byte read meets the limit.
    queue_.async([self = shared_from_this(), maxPayload] {
        self->reader_.setPayloadLimit(maxPayload);
        self->awaitingHello_ = true;
    });
}

void QuorvelConnection::report(Event event) {
    assert(queue_.isCurrent());
    if (handler_) handler_(std::move(event));
}

void QuorvelConnection::beginConnect() {
    socket().async_connect(endpoint_, [self = shared_from_this()](const std::error_code& error) {
        if (self->didClose_) return;
        if (error) {
            // Like a transport that waits for its path: say so, and try again later.
            closeSocket(self->socket());
            // Every retry meets the same cause as a rule: only a change is news.
            std::string text = error.message();
            if (self->lastWaitingText_ != text) {
                self->lastWaitingText_ = text;
                self->report(Waiting{std::move(text)});
                if (self->didClose_) return;
            }
            self->retryTimer_.expires_after(retryDelay);
            self->retryTimer_.async_wait([self](const std::error_code& timerError) {
                if (!timerError && !self->didClose_) self->beginConnect();
            });
            return;
        }
        self->lastWaitingText_.reset();
        self->parameters_->applyTcpOptions(self->socket());
        self->beginHandshake();
    });
}

void QuorvelConnection::beginHandshake() {
    const auto type = client_ ? asio::ssl::stream_base::client : asio::ssl::stream_base::server;
    // A peer that opens the connection and then stalls (a few bytes of a hello, or
    // none) would otherwise hold its descriptor and buffers for good.
    handshakeTimer_.expires_after(handshakeDeadline_);
    handshakeTimer_.async_wait([self = shared_from_this()](const std::error_code& error) {
        if (error || self->didClose_ || self->ready_) return;
        const auto seconds =
            std::chrono::duration_cast<std::chrono::duration<double>>(self->handshakeDeadline_);
        char text[96];
        std::snprintf(text, sizeof text, "The peer did not finish the TLS handshake within %g seconds",
                      seconds.count());
        self->finish(std::string(text));
    });
    stream_.async_handshake(type, [self = shared_from_this()](const std::error_code& error) {
        if (self->didClose_) return;
        self->handshakeTimer_.cancel();
        if (error) {
            self->finish(error.message());
            return;
        }
        // From here on the stream is driven synchronously on this queue: reads
        // drain whatever has arrived, writes gather into batches.
        std::error_code ignored;
        self->socket().non_blocking(true, ignored);
        self->ready_ = true;
        self->handshakeSettled_.store(true, std::memory_order_release);
        self->report(Ready{});
        if (self->didClose_) return;
        self->drainReads();
        self->pumpWrites();
    });
}

void QuorvelConnection::awaitReadable() {
    socket().async_wait(asio::socket_base::wait_read,
                        [self = shared_from_this()](const std::error_code& error) {
                            if (self->didClose_) return;
                            if (error) {
                                self->finish(error.message());
                                return;
                            }
                            self->drainReads();
                        });
}

void QuorvelConnection::drainReads() {
    assert(queue_.isCurrent());
    std::size_t budget = readBudgetBytes;
    // After a cancel nothing more is read or reported; its finish is on its way.
    while (!didClose_ && !cancelRequested_.load(std::memory_order_acquire)) {
        // Straight into the frame reader's buffer: the rest of the header, or the
        // rest of the current payload's own storage.
        const auto target = reader_.prepare();
        std::error_code error;
        const std::size_t count = stream_.read_some(asio::buffer(target.data(), target.size()), error);
        if (count > 0) {
            const std::error_code frameError = reader_.commit(count, delivered_);
            // The frame after a hello may be large: lift the limit before its header is read.
            if (awaitingHello_ && !delivered_.empty() && isHello(delivered_.front())) {
                awaitingHello_ = false;
                reader_.setPayloadLimit(FrameHeader::maxPayloadLength);
            }
            for (auto& message : delivered_) {
                if (didClose_ || cancelRequested_.load(std::memory_order_acquire)) break;
                report(Message{message.kind, std::move(message.payload)});
            }
            delivered_.clear();
            if (didClose_ || cancelRequested_.load(std::memory_order_acquire)) return;
            if (frameError) {
                finish(oversizedFrameText(reader_.payloadLimit(), awaitingHello_));
                return;
            }
        }
        if (error == asio::error::would_block || error == asio::error::try_again) {
            pumpWrites();  // the engine may have answered something
            if (!didClose_) awaitReadable();
            return;
        }
        if (error) {
            // The peer closed: with or without its TLS close_notify, an end between
            // frames is an orderly one. Frames carry their own lengths, so a cut-off
            // one is caught here and reported.
            const bool endOfStream = error == asio::error::eof || error == asio::ssl::error::stream_truncated;
            if (!endOfStream) {
                finish(error.message());
                return;
            }
            std::optional<std::string> reason;
            if (!reader_.atFrameBoundary()) reason = "The connection ended in the middle of a frame";
            if (flushing_) {
                // The kernel reports a reset or a timeout once, to whichever call meets
                // it first, and reads after it see a plain end of stream: the write
                // under way may hold the real cause. It is stopped, and its completion
                // finishes with its error, or with this reason if it has none.
                peerEnded_ = true;
                peerEndReason_ = std::move(reason);
                std::error_code ignored;
                socket().cancel(ignored);
                return;
            }
            finish(std::move(reason));
            return;
        }
        // A send waiting behind this turn gets the queue now: its step is queued
        // already, so the turn's remainder, queued after it, follows it.
        if (count >= budget || sendsArriving_.load(std::memory_order_acquire) > 0) {
            pumpWrites();
            queue_.async([self = shared_from_this()] {
                if (!self->didClose_) self->drainReads();
            });
            return;
        }
        budget -= count;
    }
}

void QuorvelConnection::send(MessageKind kind, Data data) {
    enqueue(kind, Data(), std::move(data));
}

void QuorvelConnection::send(MessageKind kind, Data prefix, Data body) {
    enqueue(kind, std::move(prefix), std::move(body));
}

void QuorvelConnection::enqueue(MessageKind kind, Data prefix, Data payload) {
    const auto header = FrameHeader::forPayload(rawValue(kind), prefix.size() + payload.size());
    if (!header) return;  // beyond the 32-bit length field: no frame can carry it
    adjustPending(+1);
    sendsArriving_.fetch_add(1, std::memory_order_release);
    queue_.async([self = shared_from_this(),
                  outgoing = Outgoing{header->encoded(), std::move(prefix), std::move(payload)}]() mutable {
        self->sendsArriving_.fetch_sub(1, std::memory_order_release);
        if (self->didClose_) {
            self->adjustPending(-1);  // processed: the transport is gone
            return;
        }
        self->outbox_.push_back(std::move(outgoing));
        self->pumpWrites();
    });
}

void QuorvelConnection::pumpWrites() {
    assert(queue_.isCurrent());
    if (!ready_ || flushing_ || didClose_) return;
    BufferedSocket& layer = stream_.next_layer();
    Data& leftover = layer.outgoing();
    std::size_t budget = flushBatchBytes * 16;
    int batch = 0;
    while (!outbox_.empty() && leftover.size() < flushBatchBytes) {
        const Outgoing& front = outbox_.front();
        const std::size_t size = front.header.size() + front.prefix.size() + front.payload.size();
        // Header, prefix and payload as buffers of one gathered write: the payload is
        // encrypted from where it lies, never copied next to its header first.
        const std::array<asio::const_buffer, 3> buffers{
            asio::buffer(front.header), asio::buffer(front.prefix), asio::buffer(front.payload)};
        std::error_code error;
        asio::write(stream_, buffers, error);
        layer.sendSome();
        outbox_.pop_front();
        ++batch;
        if (error) {
            adjustPending(-batch);
            finish(error.message());
            return;
        }
        if (leftover.empty()) {
            // All of it went to the socket already.
            adjustPending(-std::exchange(batch, 0));
            if (size >= budget) {
                queue_.async([self = shared_from_this()] { self->pumpWrites(); });
                return;
            }
            budget -= size;
        }
    }
    if (leftover.empty()) return;
    flushing_ = true;
    flushingMessages_ = batch;
    flushBuffer_.swap(leftover);  // engine output that comes meanwhile gathers behind it
    layer.setHolding(true);
    auto self = shared_from_this();
    asio::async_write(
        socket(), asio::buffer(flushBuffer_),
        // Stops between pieces once the peer's end has been seen.
        [self](const std::error_code& error, std::size_t written) -> std::size_t {
            return self->peerEnded_ ? 0 : asio::transfer_all()(error, written);
        },
        [self](const std::error_code& error, std::size_t) {
            self->flushing_ = false;
            self->flushBuffer_.clear();
            self->stream_.next_layer().setHolding(false);
            self->adjustPending(-std::exchange(self->flushingMessages_, 0));
            if (self->didClose_) return;
            if (self->peerEnded_) {
                const bool failed = error && error != asio::error::operation_aborted;
                self->finish(failed ? std::optional<std::string>(error.message())
                                    : std::move(self->peerEndReason_));
                return;
            }
            if (error) {
                self->finish(error.message());
                return;
            }
            self->pumpWrites();
        });
}

int QuorvelConnection::queuedSends() const {
    std::lock_guard lock(pendingMutex_);
    return pendingSends_;
}

void QuorvelConnection::whenQueuedBelow(int limit, std::function<void()> onRoom) {
    {
        std::lock_guard lock(pendingMutex_);
        if (pendingSends_ >= limit) {
            onRoom_ = std::move(onRoom);
            roomLimit_ = limit;
            return;
        }
        onRoom_ = nullptr;
    }
    if (onRoom) onRoom();
}

void QuorvelConnection::adjustPending(int delta) {
    std::function<void()> onRoom;
    {
        std::lock_guard lock(pendingMutex_);
        pendingSends_ += delta;
        if (onRoom_ && pendingSends_ < roomLimit_) onRoom = std::exchange(onRoom_, nullptr);
    }
    // Outside the lock: the callback may read the count again.
    if (onRoom) onRoom();
}

void QuorvelConnection::cancel() {
    cancelRequested_.store(true, std::memory_order_release);
    queue_.async([self = shared_from_this()] { self->finish(std::nullopt); });
}

void QuorvelConnection::sayGoodbye() {
    // Writes the close_notify into the gathered output, then asks for the peer's,
    // which the non-blocking socket does not wait for (that ends in would_block).
    std::error_code ignored;
    stream_.shutdown(ignored);
    stream_.next_layer().sendSome();
}

void QuorvelConnection::finish(std::optional<std::string> reason) {
    assert(queue_.isCurrent());
    if (didClose_) return;
    didClose_ = true;
    handshakeSettled_.store(true, std::memory_order_release);
    // A cancelled connection ends its TLS session in order, so the peer can tell it
    // from a cut line. Skipped while a flush holds the socket: the goodbye would
    // have to wait behind it, and the socket closes now.
    const bool goodbye = ready_ && !reason && cancelRequested_.load(std::memory_order_acquire) && !flushing_;
    ready_ = false;
    EventHandler handler = std::move(handler_);
    handler_ = nullptr;
    if (handler)
        handler(Closed{reason});
    else if (!started_)
        unreportedClose_ = std::move(reason);

    retryTimer_.cancel();
    handshakeTimer_.cancel();
    if (goodbye) sayGoodbye();
    closeSocket(socket());
    // Messages that will never be written count as processed; those of a write
    // under way are counted by its own completion.
    const int dropped = static_cast<int>(outbox_.size());
    outbox_.clear();
    if (dropped > 0) adjustPending(-dropped);
}

}  // namespace quorvel
