#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "kit/connection/message_listener.h"
#include "kit/connection/quorvel_connection.h"
#include "kit/connection/transport_parameters.h"
#include "kit/dispatch/serial_queue.h"

namespace quorvel {

// Raises this process's soft limit on open descriptors to its hard limit, once, so a
// flood of idle connections meets the listener's own caps before the system's.
// Returns the soft limit in force afterwards.
std::size_t raiseDescriptorLimit();

// What a listener allows peers that have not finished their TLS handshake.
struct QuorvelListenerLimits {
    std::chrono::milliseconds handshakeDeadline = QuorvelConnection::defaultHandshakeDeadline;
    std::size_t maxPending = 32;           // in all
    std::size_t maxPendingPerAddress = 4;  // from one source address
};

// Accepts TCP connections on one port and hands each, wrapped as a not yet started
// QuorvelConnection, to a callback. Every callback runs on the queue given at
// creation. While accepting, the listener keeps itself alive; `cancel` stops it.
//
// Peers that have not finished their TLS handshake are capped: a new one beyond
// `Limits::maxPendingPerAddress` from its address, or beyond `maxPending` in all,
// sheds the oldest such peer (of that address, or overall), so a flood of stalled
// connections cannot crowd out a peer that holds the secret. Running out of
// descriptors or buffers is waited out (100 ms, growing to 1 s) rather than ending
// the listener.
class QuorvelListener : public MessageListener, public std::enable_shared_from_this<QuorvelListener> {
public:
    using Limits = QuorvelListenerLimits;

    static constexpr std::chrono::milliseconds firstBackoff{100};
    static constexpr std::chrono::milliseconds maxBackoff{1000};

    // Binds and listens now. Never throws: when the port cannot be had, `port()` is 0
    // and `start` tries once more on the queue (an earlier listener's cancel may have
    // run there meanwhile) before it reports `Failed` with a readable cause. Port 0
    // picks a free one. The default address is every interface, IPv6 and IPv4 alike.
    static std::shared_ptr<QuorvelListener> make(std::shared_ptr<TransportParameters> parameters,
                                                 std::uint16_t port, SerialQueue& queue,
                                                 std::optional<asio::ip::address> address = std::nullopt,
                                                 Limits limits = {});

    // A factory for the server: each listener gets TransportParameters::quorvel of the
    // secret, and raises the descriptor limit the first time.
    static MessageListenerFactory factory(std::optional<asio::ip::address> bindAddress = std::nullopt,
                                          Limits limits = {});

    // The text a user is shown when listening on `port` fails with `error`.
    static std::string failureText(std::uint16_t port, const std::error_code& error);

    QuorvelListener(const QuorvelListener&) = delete;
    QuorvelListener& operator=(const QuorvelListener&) = delete;

    // The port actually bound (0 while it could not be had).
    std::uint16_t port() const { return port_; }

    // Stores the handlers, reports `Ready` (or `Failed`) and starts accepting. The
    // channels handed over are QuorvelConnections.
    void start(StateHandler onState, ConnectionHandler onConnection) override;

    // Stops accepting and closes the port: at once when called on the listener's
    // queue, otherwise when the call gets there. `Cancelled` follows on the queue
    // unless the listener already failed.
    void cancel() override;

private:
    struct Pending {
        std::weak_ptr<QuorvelConnection> connection;
        asio::ip::address address;
    };

    QuorvelListener(std::shared_ptr<TransportParameters> parameters, SerialQueue& queue, Limits limits);

    std::error_code bind();
    void acceptNext();
    // Waits out a shortage (growing back-off), then accepts again.
    void pauseAccepting();
    void admit(const std::shared_ptr<QuorvelConnection>& connection);
    void closeNow();
    void stop(State state);

    std::shared_ptr<TransportParameters> parameters_;
    SerialQueue::Executor executor_;
    asio::ip::tcp::acceptor acceptor_;
    asio::steady_timer backoffTimer_;
    const Limits limits_;
    std::uint16_t requestedPort_ = 0;
    std::optional<asio::ip::address> address_;
    std::uint16_t port_ = 0;
    std::error_code bindError_;
    std::string setupFailure_;  // the parameters could not be made

    // Confined to the queue.
    StateHandler onState_;
    ConnectionHandler onConnection_;
    std::deque<Pending> pending_;  // accepted, handshake not yet settled, oldest first
    std::chrono::milliseconds backoff_{0};
    bool started_ = false;
    bool stopped_ = false;   // the acceptor is closed
    bool finished_ = false;  // the final state has been reported
};

}  // namespace quorvel
