/*
 * Puts a recording step between a listener and its owner, and counts channels from that record.
 * The wrapped factory makes the real listener and hides it in a TrackingListener, whose connection
 * handler notes each channel weakly before passing it on. Handlers and tracker share one record
 * behind one mutex, so counts can be read while channels still arrive.
 */
#include "tests/support/channel_tracker.h"

#include <algorithm>
#include <functional>
#include <thread>

namespace quorvel::test {
namespace {

// Forwards to the listener it wraps; only the connection handler is interposed.
class TrackingListener final : public MessageListener {
public:
    TrackingListener(std::shared_ptr<MessageListener> inner,
                     std::function<void(const std::shared_ptr<MessageChannel>&)> record)
        : inner_(std::move(inner)), record_(std::move(record)) {}

    void start(StateHandler onState, ConnectionHandler onConnection) override {
        // The lambda takes its own copies of both callbacks and does not refer to this wrapper, so
        // it stays valid however long the inner listener keeps it.
        inner_->start(std::move(onState), [record = record_, onConnection = std::move(onConnection)](
                                              std::shared_ptr<MessageChannel> channel) {
            // Recording comes first because the next line moves the channel away, and so that the
            // owner never holds a channel that made() does not count.
            record(channel);
            onConnection(std::move(channel));
        });
    }
    void cancel() override { inner_->cancel(); }

private:
    std::shared_ptr<MessageListener> inner_;
    std::function<void(const std::shared_ptr<MessageChannel>&)> record_;
};

}  // namespace

MessageListenerFactory ChannelTracker::wrap(MessageListenerFactory inner) {
    return [record = record_, inner = std::move(inner)](
               ByteView secret, std::uint16_t port, SerialQueue& queue) -> std::shared_ptr<MessageListener> {
        auto listener = inner(secret, port, queue);
        // A factory that yields no listener still yields null when wrapped, so the caller sees the
        // same failure.
        if (!listener) return nullptr;
        return std::make_shared<TrackingListener>(std::move(listener),
                                                  [record](const std::shared_ptr<MessageChannel>& channel) {
                                                      std::lock_guard lock(record->mutex);
                                                      record->channels.push_back(channel);
                                                  });
    };
}

std::size_t ChannelTracker::made() const {
    std::lock_guard lock(record_->mutex);
    // Entries are not removed when a channel dies: after three handovers and one destruction this
    // gives 3, while live() gives 2.
    return record_->channels.size();
}

std::size_t ChannelTracker::live() const {
    std::lock_guard lock(record_->mutex);
    const auto& channels = record_->channels;
    return static_cast<std::size_t>(
        std::count_if(channels.begin(), channels.end(), [](const auto& weak) { return !weak.expired(); }));
}

bool ChannelTracker::waitUntilAllGone(std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    // An expiring weak_ptr notifies nobody, hence the polling. With no channel handed over yet
    // this returns true at once.
    while (live() > 0) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace quorvel::test
