#pragma once

// A MessageChannel a test scripts: it sets queuedSends, delivers events as the peer's
// side would, and reads every message the code under test sent. Thread-safe.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "kit/connection/message_channel.h"
#include "kit/wire/wire_codec.h"

namespace quorvel::test {

class FakeMessageChannel final : public MessageChannel {
public:
    struct Sent {
        MessageKind kind;
        Data data;
        bool operator==(const Sent&) const = default;
    };

    explicit FakeMessageChannel(std::string peer = "192.0.2.7:50123") : peer_(std::move(peer)) {}

    // --- MessageChannel
    void start(EventHandler onEvent) override;
    void limitFramesUntilHello(std::size_t maxPayload) override { helloLimit_ = maxPayload; }
    // What limitFramesUntilHello set, if it was called (before start, as it must be).
    std::optional<std::size_t> helloLimit() const {
        return helloLimit_.load() ? std::optional(helloLimit_.load()) : std::nullopt;
    }
    void send(MessageKind kind, Data data) override;
    int queuedSends() const override { return queued_.load(); }
    // Runs at once when the count is already below `limit`, else when setQueuedSends
    // brings it there.
    void whenQueuedBelow(int limit, std::function<void()> onRoom) override;
    // Records the cancel; unless told otherwise, the closed event follows at once.
    void cancel() override;
    std::string peerAddress() const override { return peer_; }

    // --- Scripting
    // As the transport would: a waiting whenQueuedBelow callback runs when `n` is below
    // its limit.
    void setQueuedSends(int n);
    // Whether a whenQueuedBelow callback waits.
    bool awaitsRoom() const;
    // When false, cancel() only records; the test delivers the closed event itself.
    void setClosesOnCancel(bool closes);
    // Delivers an event to the handler as the channel's queue would; nothing after the
    // closed event (which drops the handler).
    void deliver(Event event);
    void deliverMessage(MessageKind kind, Data data = {}) {
        deliver(Message{rawValue(kind), std::move(data)});
    }
    template <class T>
    void deliverJson(MessageKind kind, const T& value) {
        deliverMessage(kind, WireCodec::encode(value));
    }
    void deliverClosed(std::optional<std::string> reason = std::nullopt) {
        deliver(Closed{std::move(reason)});
    }

    // --- What happened
    bool started() const;
    int cancelCount() const;
    bool closed() const;
    std::vector<Sent> sent() const;
    std::vector<MessageKind> sentKinds() const;
    std::size_t countOf(MessageKind kind) const;
    // Waits until at least `n` messages of `kind` were sent; false after the timeout.
    bool waitFor(MessageKind kind, std::size_t n = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // The last message of `kind`, decoded.
    template <class T>
    std::optional<T> last(MessageKind kind) const {
        std::lock_guard lock(mutex_);
        for (auto it = sent_.rbegin(); it != sent_.rend(); ++it) {
            if (it->kind == kind) return WireCodec::decode<T>(it->data);
        }
        return std::nullopt;
    }
    void clearSent();

private:
    const std::string peer_;
    std::atomic<int> queued_{0};
    std::atomic<std::size_t> helloLimit_{0};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    EventHandler handler_;
    bool started_ = false;
    bool closed_ = false;
    bool closesOnCancel_ = true;
    int cancels_ = 0;
    std::vector<Sent> sent_;
    std::function<void()> onRoom_;
    int roomLimit_ = 0;
};

}  // namespace quorvel::test
