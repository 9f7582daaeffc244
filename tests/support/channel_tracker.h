#pragma once

// Wraps a listener factory so a test can see every channel its listeners hand over
// and tell when the last of them is gone. Each channel is held weakly: tracking
// keeps nothing alive. The listeners share the record with the tracker, so one that
// outlives the tracker (it keeps itself alive until its cancel has run) is harmless.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "kit/connection/message_listener.h"

namespace quorvel::test {

class ChannelTracker {
public:
    // Listeners from `inner` whose handed-over channels are recorded before the
    // owner's handler sees them.
    MessageListenerFactory wrap(MessageListenerFactory inner);

    // Channels handed over so far.
    std::size_t made() const;
    // Channels handed over and not yet destroyed.
    std::size_t live() const;
    // Waits until every channel handed over is destroyed; false after `timeout`.
    bool waitUntilAllGone(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

private:
    struct Record {
        std::mutex mutex;
        std::vector<std::weak_ptr<MessageChannel>> channels;
    };
    std::shared_ptr<Record> record_ = std::make_shared<Record>();
};

}  // namespace quorvel::test
