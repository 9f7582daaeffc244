#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "kit/connection/message_channel.h"
#include "kit/wire/bytes.h"

namespace quorvel {

class SerialQueue;

// Accepts peers on one port and hands each, as a not yet started MessageChannel, to a
// callback. Every callback runs on the queue the listener was made for.
class MessageListener {
public:
    struct Ready {
        std::uint16_t port = 0;
        bool operator==(const Ready&) const = default;
    };
    // Listening failed (the port could not be had, or accepting stopped on an error);
    // the text is a readable cause. The owner may make a new listener.
    struct Failed {
        std::string text;
        bool operator==(const Failed&) const = default;
    };
    struct Cancelled {
        bool operator==(const Cancelled&) const = default;
    };
    using State = std::variant<Ready, Failed, Cancelled>;
    using StateHandler = std::function<void(State)>;
    using ConnectionHandler = std::function<void(std::shared_ptr<MessageChannel>)>;

    virtual ~MessageListener() = default;

    // Stores the handlers and starts: `Ready` or `Failed` follows on the queue.
    virtual void start(StateHandler onState, ConnectionHandler onConnection) = 0;

    // Stops accepting; the port is free once the call has run on the queue.
    // `Cancelled` follows unless the listener already failed.
    virtual void cancel() = 0;
};

// Makes a listener keyed by `secret` on `port` whose callbacks run on `queue`. Never
// throws: a port that cannot be had is reported as `Failed` after `start`.
using MessageListenerFactory =
    std::function<std::shared_ptr<MessageListener>(ByteView secret, std::uint16_t port, SerialQueue& queue)>;

}  // namespace quorvel
