#pragma once

// A MessageListener a test drives, and the factory that makes them. The test decides
// when a listener becomes ready or fails and hands it channels as if peers had
// connected; every callback runs on the listener's queue, as a real one's does.

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kit/connection/message_listener.h"
#include "kit/dispatch/serial_queue.h"

namespace quorvel::test {

class FakeMessageListener final : public MessageListener,
                                  public std::enable_shared_from_this<FakeMessageListener> {
public:
    FakeMessageListener(Data secret, std::uint16_t port, SerialQueue& queue, bool readyOnStart)
        : secret(std::move(secret)), port(port), queue_(queue), readyOnStart_(readyOnStart) {}

    void start(StateHandler onState, ConnectionHandler onConnection) override;
    void cancel() override;

    // Reports a state (on the queue).
    void emit(State state);
    void fail(std::string text) { emit(Failed{std::move(text)}); }
    // Hands over a connection (on the queue).
    void connect(std::shared_ptr<MessageChannel> channel);

    bool started() const;
    bool cancelled() const;

    const Data secret;
    const std::uint16_t port;

private:
    SerialQueue& queue_;
    const bool readyOnStart_;
    mutable std::mutex mutex_;
    StateHandler onState_;
    ConnectionHandler onConnection_;
    bool started_ = false;
    bool cancelled_ = false;
    bool failed_ = false;
};

class FakeListenerFactory {
public:
    // A listener becomes ready as soon as it is started, unless switched off.
    bool readyOnStart = true;
    // The factory returns no listener while set.
    bool failCreation = false;

    MessageListenerFactory factory();

    // Every listener made, oldest first.
    std::vector<std::shared_ptr<FakeMessageListener>> made() const;
    std::shared_ptr<FakeMessageListener> last() const;
    std::size_t count() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<FakeMessageListener>> made_;
};

}  // namespace quorvel::test
