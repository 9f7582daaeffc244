/*
 * Plays a message listener for tests by posting states and channels to a SerialQueue, where the
 * handlers given to start() pick them up. The factory's lambda builds listeners and records each
 * one, so a test can fetch it and drive it. One mutex guards the handlers and flags, and it is
 * held neither while a handler runs nor while a state is posted.
 */
#include "tests/support/fake_message_listener.h"

namespace quorvel::test {

void FakeMessageListener::start(StateHandler onState, ConnectionHandler onConnection) {
    {
        std::lock_guard lock(mutex_);
        onState_ = std::move(onState);
        onConnection_ = std::move(onConnection);
        started_ = true;
    }
    // Emitted outside the block above because emit() locks the same non-recursive mutex.
    if (readyOnStart_) emit(Ready{port});
}

void FakeMessageListener::cancel() {
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
        cancelled_ = true;
        // A failed listener is marked cancelled but reports no Cancelled after its Failed.
        if (failed_) return;
    }
    emit(Cancelled{});
}

void FakeMessageListener::emit(State state) {
    {
        std::lock_guard lock(mutex_);
        // Set at the call, not at delivery, so a cancel() right after fail() already sees it.
        if (std::holds_alternative<Failed>(state)) failed_ = true;
    }
    queue_.async([self = shared_from_this(), state = std::move(state)] {
        StateHandler handler;
        {
            std::lock_guard lock(self->mutex_);
            // The handler is looked up at delivery and called unlocked, so it may itself call
            // cancel().
            handler = self->onState_;
        }
        if (handler) handler(state);
    });
}

void FakeMessageListener::connect(std::shared_ptr<MessageChannel> channel) {
    queue_.async([self = shared_from_this(), channel = std::move(channel)] {
        ConnectionHandler handler;
        {
            std::lock_guard lock(self->mutex_);
            handler = self->onConnection_;
        }
        if (handler) handler(channel);
    });
}

bool FakeMessageListener::started() const {
    std::lock_guard lock(mutex_);
    return started_;
}

bool FakeMessageListener::cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

MessageListenerFactory FakeListenerFactory::factory() {
    return
        [this](ByteView secret, std::uint16_t port, SerialQueue& queue) -> std::shared_ptr<MessageListener> {
            std::lock_guard lock(mutex_);
            if (failCreation) return nullptr;
            // The secret arrives as a view, so its bytes are copied for the listener to own.
            auto listener = std::make_shared<FakeMessageListener>(Data(secret.begin(), secret.end()), port,
                                                                  queue, readyOnStart);
            made_.push_back(listener);
            return listener;
        };
}

std::vector<std::shared_ptr<FakeMessageListener>> FakeListenerFactory::made() const {
    std::lock_guard lock(mutex_);
    return made_;
}

std::shared_ptr<FakeMessageListener> FakeListenerFactory::last() const {
    std::lock_guard lock(mutex_);
    return made_.empty() ? nullptr : made_.back();
}

std::size_t FakeListenerFactory::count() const {
    std::lock_guard lock(mutex_);
    return made_.size();
}

}  // namespace quorvel::test
