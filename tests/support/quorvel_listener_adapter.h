/*
 * Makes, starts and cancels a QuorvelListener in blocks posted to the SerialQueue given at
 * construction, so listener_ and cancelled_ need no lock. The inner listener's states pass through
 * the convert() overloads on their way to the caller's handler, while its connections are handed
 * on as they come. Both start() and cancel() call shared_from_this(), so the adapter must be owned
 * by a shared_ptr, as factory() arranges. The queue is kept by reference and must outlive the
 * adapter.
 */
#pragma once

// QuorvelListener as a MessageListener on 127.0.0.1, for tests that run the server
// over real connections: the port is bound when the listener starts, and a port that
// cannot be had is reported as Failed then.

#include <asio/ip/address.hpp>
#include <memory>
#include <mutex>

#include "kit/connection/message_listener.h"
#include "kit/connection/quorvel_listener.h"

namespace quorvel::test {

class QuorvelListenerAdapter final : public MessageListener,
                                     public std::enable_shared_from_this<QuorvelListenerAdapter> {
public:
    QuorvelListenerAdapter(Data secret, std::uint16_t port, SerialQueue& queue)
        : secret_(std::move(secret)), port_(port), queue_(queue) {}

    static MessageListenerFactory factory() {
        return [](ByteView secret, std::uint16_t port,
                  SerialQueue& queue) -> std::shared_ptr<MessageListener> {
            return std::make_shared<QuorvelListenerAdapter>(Data(secret.begin(), secret.end()), port, queue);
        };
    }

    void start(StateHandler onState, ConnectionHandler onConnection) override {
        queue_.async([self = shared_from_this(), onState = std::move(onState),
                      onConnection = std::move(onConnection)]() mutable {
            // A cancel() whose block ran first wins: no port is bound and no state is reported,
            // not even Cancelled.
            if (self->cancelled_) return;
            // An exception from make() becomes a Failed state instead of escaping into the queue;
            // listener_ then stays null, and a later cancel() just sets the flag.
            try {
                self->listener_ =
                    QuorvelListener::make(TransportParameters::quorvel(self->secret_), self->port_,
                                          self->queue_, asio::ip::make_address("127.0.0.1"));
            } catch (const std::exception& error) {
                onState(Failed{error.what()});
                return;
            }
            self->listener_->start(
                [onState](QuorvelListener::State state) {
                    // Overload resolution picks the convert() for whichever state the variant
                    // holds.
                    std::visit([&](const auto& s) { onState(convert(s)); }, state);
                },
                [onConnection](std::shared_ptr<QuorvelConnection> connection) {
                    onConnection(std::move(connection));
                });
        });
    }

    void cancel() override {
        queue_.async([self = shared_from_this()] {
            self->cancelled_ = true;
            if (self->listener_) self->listener_->cancel();
        });
    }

private:
    static State convert(const QuorvelListener::Ready& s) { return Ready{s.port}; }
    static State convert(const QuorvelListener::Failed& s) { return Failed{s.text}; }
    static State convert(const QuorvelListener::Cancelled&) { return Cancelled{}; }

    const Data secret_;
    const std::uint16_t port_;
    SerialQueue& queue_;
    // Confined to the queue.
    std::shared_ptr<QuorvelListener> listener_;
    bool cancelled_ = false;
};

}  // namespace quorvel::test
