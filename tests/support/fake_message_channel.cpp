/*
 * Records what is sent and hands scripted events to the handler that start installed. One mutex
 * guards the handler, the sent list, the cancel count and the single waiting room callback.
 * Callbacks are taken out under that mutex and called after it is released, so they may call back
 * into the channel. A delivered Closed event ends the event flow for good, while later sends are
 * still recorded.
 */
#include "tests/support/fake_message_channel.h"

#include <utility>

namespace quorvel::test {

void FakeMessageChannel::start(EventHandler onEvent) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(onEvent);
    started_ = true;
}

void FakeMessageChannel::send(MessageKind kind, Data data) {
    std::lock_guard lock(mutex_);
    sent_.push_back({kind, std::move(data)});
    changed_.notify_all();
}

void FakeMessageChannel::whenQueuedBelow(int limit, std::function<void()> onRoom) {
    {
        std::lock_guard lock(mutex_);
        // The check and the store share one lock with setQueuedSends, so a drop in the count
        // cannot slip between them. There is a single slot: a later call replaces a waiting
        // callback, or clears it when there is room already.
        if (queued_.load() >= limit) {
            onRoom_ = std::move(onRoom);
            roomLimit_ = limit;
            return;
        }
        onRoom_ = nullptr;
    }
    if (onRoom) onRoom();
}

void FakeMessageChannel::setQueuedSends(int n) {
    std::function<void()> onRoom;
    {
        std::lock_guard lock(mutex_);
        queued_.store(n);
        // Emptying the slot first makes the callback run once and lets it register a new one. With
        // limit 4, a count of 4 keeps it waiting and 3 releases it.
        if (onRoom_ && n < roomLimit_) onRoom = std::exchange(onRoom_, nullptr);
    }
    if (onRoom) onRoom();
}

bool FakeMessageChannel::awaitsRoom() const {
    std::lock_guard lock(mutex_);
    return bool(onRoom_);
}

void FakeMessageChannel::cancel() {
    bool close = false;
    {
        std::lock_guard lock(mutex_);
        ++cancels_;
        close = closesOnCancel_;
    }
    if (close) deliver(Closed{});
}

void FakeMessageChannel::setClosesOnCancel(bool closes) {
    std::lock_guard lock(mutex_);
    closesOnCancel_ = closes;
}

void FakeMessageChannel::deliver(Event event) {
    EventHandler handler;
    {
        std::lock_guard lock(mutex_);
        // A repeated cancel is still counted, but its Closed event ends here.
        if (closed_) return;
        handler = handler_;
        if (std::holds_alternative<Closed>(event)) {
            closed_ = true;
            handler_ = nullptr;  // as a real channel drops its handler after the end
        }
    }
    if (handler) handler(std::move(event));
}

bool FakeMessageChannel::started() const {
    std::lock_guard lock(mutex_);
    return started_;
}

int FakeMessageChannel::cancelCount() const {
    std::lock_guard lock(mutex_);
    return cancels_;
}

bool FakeMessageChannel::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

std::vector<FakeMessageChannel::Sent> FakeMessageChannel::sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

std::vector<MessageKind> FakeMessageChannel::sentKinds() const {
    std::lock_guard lock(mutex_);
    std::vector<MessageKind> kinds;
    for (const Sent& s : sent_) kinds.push_back(s.kind);
    return kinds;
}

std::size_t FakeMessageChannel::countOf(MessageKind kind) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const Sent& s : sent_) n += s.kind == kind ? 1 : 0;
    return n;
}

bool FakeMessageChannel::waitFor(MessageKind kind, std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Counts the messages held now, so clearSent starts the count afresh.
    return changed_.wait_for(lock, timeout, [&] {
        std::size_t count = 0;
        for (const Sent& s : sent_) count += s.kind == kind ? 1 : 0;
        return count >= n;
    });
}

void FakeMessageChannel::clearSent() {
    std::lock_guard lock(mutex_);
    sent_.clear();
}

}  // namespace quorvel::test
