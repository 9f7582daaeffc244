#pragma once

#include <asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "kit/connection/quorvel_connection.h"
#include "kit/connection/transport_parameters.h"
#include "kit/dispatch/serial_queue.h"

namespace quorvel {

// Accepts TCP connections on one port and hands each, wrapped as a not yet started
// QuorvelConnection, to a callback. Every callback runs on the queue given at
// creation. While accepting, the listener keeps itself alive; `cancel` stops it.
class QuorvelListener : public std::enable_shared_from_this<QuorvelListener> {
public:
    struct Ready {
        std::uint16_t port = 0;
        bool operator==(const Ready&) const = default;
    };
    // Accepting stopped on an error; the owner may create a new listener.
    struct Failed {
        std::string text;
        bool operator==(const Failed&) const = default;
    };
    struct Cancelled {
        bool operator==(const Cancelled&) const = default;
    };
    using State = std::variant<Ready, Failed, Cancelled>;
    using StateHandler = std::function<void(State)>;
    using ConnectionHandler = std::function<void(std::shared_ptr<QuorvelConnection>)>;

    // Binds and listens now; throws std::system_error when the port cannot be had
    // (its what() is the readable cause). Port 0 picks a free one. The default
    // address is every interface, IPv6 and IPv4 alike.
    static std::shared_ptr<QuorvelListener> make(std::shared_ptr<TransportParameters> parameters,
                                                 std::uint16_t port, SerialQueue& queue,
                                                 std::optional<asio::ip::address> address = std::nullopt);

    QuorvelListener(const QuorvelListener&) = delete;
    QuorvelListener& operator=(const QuorvelListener&) = delete;

    // The port actually bound.
    std::uint16_t port() const { return port_; }

    // Stores the handlers, reports `Ready` and starts accepting.
    void start(StateHandler onState, ConnectionHandler onConnection);

    // Stops accepting and closes the port; `Cancelled` follows unless it already failed.
    void cancel();

private:
    QuorvelListener(std::shared_ptr<TransportParameters> parameters, SerialQueue& queue);

    void acceptNext();
    void stop(State state);

    std::shared_ptr<TransportParameters> parameters_;
    SerialQueue::Executor executor_;
    asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;

    // Confined to the queue.
    StateHandler onState_;
    ConnectionHandler onConnection_;
    bool started_ = false;
    bool stopped_ = false;
};

}  // namespace quorvel
