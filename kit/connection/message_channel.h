#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "kit/wire/bytes.h"
#include "kit/wire/message_kind.h"
#include "kit/wire/wire_codec.h"

namespace quorvel {

// An ordered, two-way stream of typed messages with one peer: what the server and the
// client need of a connection, so either can be driven by a scripted channel in tests.
//
// Events reach the handler one at a time, in order, on the channel's own queue; a
// handler that needs another queue hops there itself. `send`, `sendJson`,
// `queuedSends`, `cancel` and `peerAddress` may be called from any thread.
class MessageChannel {
public:
    struct Ready {
        bool operator==(const Ready&) const = default;
    };
    // The transport is waiting (the peer cannot be reached yet); it retries by itself.
    struct Waiting {
        std::string text;
        bool operator==(const Waiting&) const = default;
    };
    // One complete inbound frame; `kind` is the frame's number, mapped or not.
    struct Message {
        std::uint32_t kind = 0;
        Data data;
        bool operator==(const Message&) const = default;
    };
    // The end, reported exactly once; no reason for an orderly end or a cancel. No
    // event follows it.
    struct Closed {
        std::optional<std::string> reason;
        bool operator==(const Closed&) const = default;
    };
    using Event = std::variant<Ready, Waiting, Message, Closed>;
    using EventHandler = std::function<void(Event)>;

    virtual ~MessageChannel() = default;

    // Stores the handler (replacing an earlier one) and starts the transport.
    virtual void start(EventHandler onEvent) = 0;

    // Until the peer's first `hello` that decodes, an inbound frame of more than
    // `maxPayload` bytes ends the channel (as one beyond the frame limit does): before a
    // hello only `hello` and `command` mean anything, and both are small, so a peer that
    // has not said hello cannot make the channel hold a large payload. Call before start().
    virtual void limitFramesUntilHello(std::size_t maxPayload) = 0;

    // Queues one message; the payload is written as it is, after its frame header.
    virtual void send(MessageKind kind, Data data) = 0;

    // Queues one message whose payload is `prefix` followed by `body` (a video
    // packet's fields and its picture data). An implementation may write the two
    // parts as they lie, without joining them; this default joins them and sends.
    virtual void send(MessageKind kind, Data prefix, Data body) {
        prefix.insert(prefix.end(), body.begin(), body.end());
        send(kind, std::move(prefix));
    }

    // Encodes `value` with WireCodec and sends it; when encoding fails nothing is sent
    // and `queuedSends` does not change.
    template <class T>
    void sendJson(MessageKind kind, const T& value) {
        Data encoded;
        try {
            encoded = WireCodec::encode(value);
        } catch (const CodecError&) {
            return;  // a value that cannot be encoded is not sent
        }
        send(kind, std::move(encoded));
    }

    // Messages handed to `send` and not yet taken by the transport.
    virtual int queuedSends() const = 0;

    // Calls `onRoom` once, as soon as fewer than `limit` messages wait: at once, on the
    // calling thread, when that holds already; otherwise on the thread where the send
    // that brings the count below `limit` completes (the channel's own queue). A later
    // call replaces a callback that has not run yet. Sends dropped by the channel's end
    // count as done too, so it may run after `Closed`; it must only hop to its owner's
    // queue, and must not call back into the channel there.
    virtual void whenQueuedBelow(int limit, std::function<void()> onRoom) = 0;

    // Ends the channel; `Closed` with no reason follows unless it already came, and
    // no `Message` is delivered after this call returns (on any thread).
    virtual void cancel() = 0;

    // The peer's address as text ("192.0.2.7:52710", "[fe80::1]:52710").
    virtual std::string peerAddress() const = 0;
};

}  // namespace quorvel
