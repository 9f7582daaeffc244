#include "kit/connection/quorvel_listener.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <asio/error.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <cassert>
#include <cerrno>
#include <exception>
#include <mutex>

namespace quorvel {
namespace {

// asio reports operating-system errors in a category of its own.
bool isSystemError(const std::error_code& error) {
    return error.category() == asio::error::get_system_category() ||
           error.category() == std::system_category() || error.category() == std::generic_category();
}

// Errors that say the process or the system is short of descriptors or buffers for
// the moment; they pass once connections end, so accepting only pauses.
bool isTemporaryShortage(const std::error_code& error) {
    if (!isSystemError(error)) return false;
    const int code = error.value();
    return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

// A peer that gave up between its SYN and our accept is no failure of ours.
bool isPeerGone(const std::error_code& error) {
    return error == asio::error::connection_aborted || error == asio::error::try_again ||
           error == asio::error::would_block || error == asio::error::connection_reset;
}

}  // namespace

std::size_t raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return static_cast<std::size_t>(limit.rlim_cur);
}

std::string QuorvelListener::failureText(std::uint16_t port, const std::error_code& error) {
    const std::string number = std::to_string(port);
    if (isSystemError(error)) {
        switch (error.value()) {
            case EADDRINUSE:
                return "Port " + number + " is already in use by another program.";
            case EACCES:
            case EPERM:
                return "Port " + number + " may not be used by this program.";
            case EADDRNOTAVAIL:
                return "The address to listen on for port " + number + " is not available on this computer.";
            default:
                break;
        }
    }
    return "Listening on port " + number + " failed: " + error.message() + ".";
}

std::shared_ptr<QuorvelListener> QuorvelListener::make(std::shared_ptr<TransportParameters> parameters,
                                                       std::uint16_t port, SerialQueue& queue,
                                                       std::optional<asio::ip::address> address,
                                                       Limits limits) {
    std::shared_ptr<QuorvelListener> listener(new QuorvelListener(std::move(parameters), queue, limits));
    listener->requestedPort_ = port;
    listener->address_ = address;
    listener->bindError_ = listener->bind();
    return listener;
}

MessageListenerFactory QuorvelListener::factory(std::optional<asio::ip::address> bindAddress, Limits limits) {
    return [bindAddress, limits](ByteView secret, std::uint16_t port, SerialQueue& queue) {
        static std::once_flag raised;
        std::call_once(raised, [] { raiseDescriptorLimit(); });
        std::shared_ptr<TransportParameters> parameters;
        std::string failure;
        try {
            parameters = TransportParameters::quorvel(secret);
        } catch (const std::exception& error) {
            failure = std::string("The secure connection cannot be set up: ") + error.what() + ".";
        }
        if (!parameters) {
            std::shared_ptr<QuorvelListener> listener(new QuorvelListener(nullptr, queue, limits));
            listener->requestedPort_ = port;
            listener->setupFailure_ = std::move(failure);
            return std::static_pointer_cast<MessageListener>(listener);
        }
        return std::static_pointer_cast<MessageListener>(
            make(std::move(parameters), port, queue, bindAddress, limits));
    };
}

QuorvelListener::QuorvelListener(std::shared_ptr<TransportParameters> parameters, SerialQueue& queue,
                                 Limits limits)
    : parameters_(std::move(parameters)),
      executor_(queue.executor()),
      acceptor_(executor_),
      backoffTimer_(executor_),
      limits_(limits) {}

std::error_code QuorvelListener::bind() {
    std::error_code error;
    auto open = [&](const asio::ip::tcp::endpoint& endpoint, bool dualStack) {
        error = {};
        std::error_code ignored;
        acceptor_.close(ignored);
        acceptor_.open(endpoint.protocol(), error);
        if (error) return false;
        // asio opens sockets without close-on-exec: a program started from this process
        // would otherwise keep the port taken after this listener is gone.
        if (const int flags = ::fcntl(acceptor_.native_handle(), F_GETFD); flags >= 0)
            ::fcntl(acceptor_.native_handle(), F_SETFD, flags | FD_CLOEXEC);
        // Lets a restarted listener take the port while connections of the old one
        // linger in TIME_WAIT; two listening sockets on one port are still refused.
        acceptor_.set_option(asio::socket_base::reuse_address(true), ignored);
        if (dualStack) acceptor_.set_option(asio::ip::v6_only(false), ignored);
        acceptor_.bind(endpoint, error);
        if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
        if (error) {
            acceptor_.close(ignored);
            return false;
        }
        return true;
    };
    bool opened = false;
    if (address_) {
        opened = open({*address_, requestedPort_}, false);
    } else {
        opened = open({asio::ip::address_v6::any(), requestedPort_}, true);
        // No IPv6 on this machine: IPv4 alone. A port in use stays that answer.
        if (!opened && error != asio::error::address_in_use && error != asio::error::access_denied)
            opened = open({asio::ip::address_v4::any(), requestedPort_}, false);
    }
    if (!opened) return error;
    port_ = acceptor_.local_endpoint(error).port();
    return error;
}

void QuorvelListener::start(StateHandler onState, ConnectionHandler onConnection) {
    asio::post(executor_, [self = shared_from_this(), onState = std::move(onState),
                           onConnection = std::move(onConnection)]() mutable {
        if (self->stopped_ || self->started_) return;
        self->started_ = true;
        self->onState_ = std::move(onState);
        self->onConnection_ = std::move(onConnection);
        if (!self->setupFailure_.empty()) {
            self->stop(Failed{self->setupFailure_});
            return;
        }
        if (self->bindError_) self->bindError_ = self->bind();
        if (self->bindError_) {
            self->stop(Failed{failureText(self->requestedPort_, self->bindError_)});
            return;
        }
        if (self->onState_) self->onState_(Ready{self->port_});
        if (!self->stopped_) self->acceptNext();
    });
}

void QuorvelListener::acceptNext() {
    acceptor_.async_accept(
        [self = shared_from_this()](const std::error_code& error, asio::ip::tcp::socket socket) {
            if (self->stopped_) return;
            if (error) {
                if (isPeerGone(error)) {
                    self->acceptNext();
                    return;
                }
                if (isTemporaryShortage(error)) {
                    // Out of descriptors (a flood, or many connections at once): wait
                    // until some have ended instead of giving up the port.
                    self->pauseAccepting();
                    return;
                }
                self->stop(Failed{"Accepting connections on port " + std::to_string(self->port_) +
                                  " stopped: " + error.message() + "."});
                return;
            }
            std::shared_ptr<QuorvelConnection> connection;
            try {
                connection = QuorvelConnection::accepted(self->parameters_, std::move(socket));
            } catch (const std::exception&) {
                // No memory for the peer's TLS state (asio throws when OpenSSL cannot
                // make it). Thrown on, it would end the process on its pool thread;
                // instead that peer is dropped (its socket closes with the argument
                // it was moved into) and accepting waits as for any other shortage.
                self->pauseAccepting();
                return;
            }
            self->backoff_ = std::chrono::milliseconds(0);
            connection->setHandshakeDeadline(self->limits_.handshakeDeadline);
            self->admit(connection);
            if (self->onConnection_) self->onConnection_(std::move(connection));
            if (!self->stopped_) self->acceptNext();
        });
}

void QuorvelListener::pauseAccepting() {
    assert(executor_.running_in_this_thread());
    backoff_ = backoff_.count() == 0 ? firstBackoff : std::min(backoff_ * 2, maxBackoff);
    backoffTimer_.expires_after(backoff_);
    backoffTimer_.async_wait([self = shared_from_this()](const std::error_code& timerError) {
        if (!timerError && !self->stopped_) self->acceptNext();
    });
}

void QuorvelListener::admit(const std::shared_ptr<QuorvelConnection>& connection) {
    assert(executor_.running_in_this_thread());
    std::erase_if(pending_, [](const Pending& p) {
        const auto c = p.connection.lock();
        return !c || c->handshakeSettled();
    });
    const asio::ip::address address = connection->endpoint().address();
    auto shedOldest = [this](auto matches) {
        const auto it = std::find_if(pending_.begin(), pending_.end(), matches);
        if (it == pending_.end()) return;
        if (const auto c = it->connection.lock()) c->cancel();
        pending_.erase(it);
    };
    const auto fromSameAddress = [&address](const Pending& p) { return p.address == address; };
    if (limits_.maxPendingPerAddress > 0 &&
        static_cast<std::size_t>(std::count_if(pending_.begin(), pending_.end(), fromSameAddress)) >=
            limits_.maxPendingPerAddress) {
        shedOldest(fromSameAddress);
    }
    if (limits_.maxPending > 0 && pending_.size() >= limits_.maxPending)
        shedOldest([](const Pending&) { return true; });
    pending_.push_back({connection, address});
}

void QuorvelListener::cancel() {
    // On the queue the port is free when this returns; the state is still reported
    // on the queue after the caller's turn, not from inside its call.
    if (executor_.running_in_this_thread()) closeNow();
    asio::post(executor_, [self = shared_from_this()] { self->stop(Cancelled{}); });
}

void QuorvelListener::closeNow() {
    assert(executor_.running_in_this_thread());
    stopped_ = true;
    std::error_code ignored;
    acceptor_.close(ignored);
    backoffTimer_.cancel();
    pending_.clear();
}

void QuorvelListener::stop(State state) {
    assert(executor_.running_in_this_thread());
    if (finished_) return;
    finished_ = true;
    closeNow();
    StateHandler onState = std::move(onState_);
    onState_ = nullptr;
    onConnection_ = nullptr;
    if (onState) onState(std::move(state));
}

}  // namespace quorvel
