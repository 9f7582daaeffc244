#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "kit/connection/quorvel_connection.h"
#include "kit/connection/quorvel_listener.h"

namespace quorvel::test {

// Collects a connection's events from its queue and lets the test wait for them.
class ConnectionRecorder {
public:
    using Event = QuorvelConnection::Event;

    // The handler captures a plain this, so the recorder must stay in place until the connection
    // can deliver no more events.
    QuorvelConnection::EventHandler handler() {
        return [this](Event event) {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
            changed_.notify_all();
        };
    }

    // Waits until `done(events)` holds; false after `timeout`.
    bool waitUntil(const std::function<bool(const std::vector<Event>&)>& done,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        // The predicate runs with mutex_ held. It must work on the vector it is given, through
        // count, since countOf, events or messages would lock the same mutex again. Events that
        // came before the call count too, so a wait cannot miss them.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return done(events_); });
    }

    bool waitForClosed(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return waitUntil([](const auto& events) { return count<QuorvelConnection::Closed>(events) > 0; },
                         timeout);
    }
    // A close also ends the wait, so a failed connection is reported at once and not after the
    // full timeout. The second check then tells the two apart: Ready followed by Closed still
    // gives true.
    bool waitForReady(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return waitUntil(
                   [](const auto& events) {
                       return count<QuorvelConnection::Ready>(events) > 0 ||
                              count<QuorvelConnection::Closed>(events) > 0;
                   },
                   timeout) &&
               countOf<QuorvelConnection::Ready>() > 0;
    }
    // Counts from the start of the connection, not from this call: after two messages, waiting for
    // 3 needs just one more.
    bool waitForMessages(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        return waitUntil([n](const auto& events) { return count<QuorvelConnection::Message>(events) >= n; },
                         timeout);
    }

    // Returns a copy, so the test can go through it while further events arrive.
    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<QuorvelConnection::Message> messages() const {
        std::lock_guard lock(mutex_);
        std::vector<QuorvelConnection::Message> out;
        for (const auto& e : events_) {
            if (const auto* m = std::get_if<QuorvelConnection::Message>(&e)) out.push_back(*m);
        }
        return out;
    }
    template <class T>
    std::size_t countOf() const {
        std::lock_guard lock(mutex_);
        return count<T>(events_);
    }
    std::optional<QuorvelConnection::Closed> closed() const {
        std::lock_guard lock(mutex_);
        for (const auto& e : events_) {
            if (const auto* c = std::get_if<QuorvelConnection::Closed>(&e)) return *c;
        }
        return std::nullopt;
    }

    template <class T>
    static std::size_t count(const std::vector<Event>& events) {
        std::size_t n = 0;
        for (const auto& e : events) n += std::holds_alternative<T>(e) ? 1 : 0;
        return n;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

// A listener on 127.0.0.1 that starts every accepted connection with its own recorder.
class LoopbackServer {
public:
    // `helloLimit`, when not 0, is handed to each accepted connection's
    // limitFramesUntilHello before it starts.
    explicit LoopbackServer(ByteView secret, QuorvelListener::Limits limits = {}, std::size_t helloLimit = 0)
        : queue_("quorvel.server"),
          listener_(QuorvelListener::make(TransportParameters::quorvel(secret), 0, queue_,
                                          asio::ip::make_address("127.0.0.1"), limits)) {
        listener_->start(
            [this](QuorvelListener::State state) {
                std::lock_guard lock(mutex_);
                states_.push_back(std::move(state));
            },
            [this, helloLimit](std::shared_ptr<MessageChannel> channel) {
                auto connection = std::static_pointer_cast<QuorvelConnection>(channel);
                std::lock_guard lock(mutex_);
                auto recorder = std::make_shared<ConnectionRecorder>();
                if (helloLimit != 0) connection->limitFramesUntilHello(helloLimit);
                connection->start(recorder->handler());
                accepted_.push_back({connection, recorder});
                changed_.notify_all();
            });
    }
    ~LoopbackServer() {
        listener_->cancel();
        queue_.sync([] {});
        std::lock_guard lock(mutex_);
        for (auto& [connection, recorder] : accepted_) connection->cancel();
        // Let the cancels run before the recorders go.
        for (auto& [connection, recorder] : accepted_) connection->queue().sync([] {});
    }

    asio::ip::tcp::endpoint endpoint() const {
        return {asio::ip::make_address("127.0.0.1"), listener_->port()};
    }

    std::vector<QuorvelListener::State> states() {
        std::lock_guard lock(mutex_);
        return states_;
    }

    // Accepted connections, or only those whose peer has the address `from`. Any process
    // on this machine may connect to a loopback port (another test's client retrying a
    // port it thinks closed, say), so a test that counts exactly counts its own peers.
    std::size_t acceptedCount(std::optional<asio::ip::address> from = std::nullopt) {
        std::lock_guard lock(mutex_);
        std::size_t count = 0;
        for (const auto& entry : accepted_)
            count += !from || entry.first->endpoint().address() == *from ? 1 : 0;
        return count;
    }

    // The same of the accepted connections that have not reported their end.
    std::size_t openCount(std::optional<asio::ip::address> from = std::nullopt) {
        std::lock_guard lock(mutex_);
        std::size_t open = 0;
        for (const auto& entry : accepted_) {
            const bool counted = !from || entry.first->endpoint().address() == *from;
            open += counted && entry.second->countOf<QuorvelConnection::Closed>() == 0 ? 1 : 0;
        }
        return open;
    }

    // The n-th accepted connection (0-based), waiting for it to arrive.
    std::pair<std::shared_ptr<QuorvelConnection>, std::shared_ptr<ConnectionRecorder>> accepted(
        std::size_t n) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(20), [&] { return accepted_.size() > n; });
        // After 20 seconds without the n-th connection both pointers are null, so a test should
        // check them before use.
        if (accepted_.size() <= n) return {};
        return accepted_[n];
    }

private:
    SerialQueue queue_;
    std::shared_ptr<QuorvelListener> listener_;
    std::mutex mutex_;
    std::vector<QuorvelListener::State> states_;
    std::condition_variable changed_;
    std::vector<std::pair<std::shared_ptr<QuorvelConnection>, std::shared_ptr<ConnectionRecorder>>> accepted_;
};

// A client connection and its recorder; cancels and waits for the closed event's
// turn on the connection's queue before the recorder goes.
struct LoopbackClient {
    // Declared before connection so that it is destroyed after it.
    ConnectionRecorder recorder;
    std::shared_ptr<QuorvelConnection> connection;

    explicit LoopbackClient(std::shared_ptr<QuorvelConnection> c) : connection(std::move(c)) {
        connection->start(recorder.handler());
    }
    ~LoopbackClient() {
        connection->cancel();
        connection->queue().sync([] {});
    }
};

}  // namespace quorvel::test
