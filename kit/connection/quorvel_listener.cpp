#include "kit/connection/quorvel_listener.h"

#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <cassert>

namespace quorvel {

std::shared_ptr<QuorvelListener> QuorvelListener::make(std::shared_ptr<TransportParameters> parameters,
                                                       std::uint16_t port, SerialQueue& queue,
                                                       std::optional<asio::ip::address> address) {
    std::shared_ptr<QuorvelListener> listener(new QuorvelListener(std::move(parameters), queue));
    auto& acceptor = listener->acceptor_;
    auto open = [&](const asio::ip::tcp::endpoint& endpoint, bool dualStack) {
        acceptor.open(endpoint.protocol());
        acceptor.set_option(asio::socket_base::reuse_address(true));
        if (dualStack) acceptor.set_option(asio::ip::v6_only(false));
        acceptor.bind(endpoint);
        acceptor.listen(asio::socket_base::max_listen_connections);
    };
    if (address) {
        open({*address, port}, false);
    } else {
        try {
            open({asio::ip::address_v6::any(), port}, true);
        } catch (const std::system_error&) {
            // No IPv6 on this machine: IPv4 alone.
            std::error_code ignored;
            acceptor.close(ignored);
            open({asio::ip::address_v4::any(), port}, false);
        }
    }
    listener->port_ = acceptor.local_endpoint().port();
    return listener;
}

QuorvelListener::QuorvelListener(std::shared_ptr<TransportParameters> parameters, SerialQueue& queue)
    : parameters_(std::move(parameters)), executor_(queue.executor()), acceptor_(executor_) {}

void QuorvelListener::start(StateHandler onState, ConnectionHandler onConnection) {
    asio::post(executor_, [self = shared_from_this(), onState = std::move(onState),
                           onConnection = std::move(onConnection)]() mutable {
        if (self->stopped_ || self->started_) return;
        self->started_ = true;
        self->onState_ = std::move(onState);
        self->onConnection_ = std::move(onConnection);
        if (self->onState_) self->onState_(Ready{self->port_});
        if (!self->stopped_) self->acceptNext();
    });
}

void QuorvelListener::acceptNext() {
    acceptor_.async_accept(
        [self = shared_from_this()](const std::error_code& error, asio::ip::tcp::socket socket) {
            if (self->stopped_) return;
            if (error) {
                // A peer that gave up between SYN and accept is no failure of ours.
                if (error == asio::error::connection_aborted || error == asio::error::try_again) {
                    self->acceptNext();
                    return;
                }
                self->stop(Failed{error.message()});
                return;
            }
            auto connection = QuorvelConnection::accepted(self->parameters_, std::move(socket));
            if (self->onConnection_) self->onConnection_(std::move(connection));
            if (!self->stopped_) self->acceptNext();
        });
}

void QuorvelListener::cancel() {
    asio::post(executor_, [self = shared_from_this()] { self->stop(Cancelled{}); });
}

void QuorvelListener::stop(State state) {
    assert(executor_.running_in_this_thread());
    if (stopped_) return;
    stopped_ = true;
    std::error_code ignored;
    acceptor_.close(ignored);
    StateHandler onState = std::move(onState_);
    onState_ = nullptr;
    onConnection_ = nullptr;
    if (onState) onState(std::move(state));
}

}  // namespace quorvel
