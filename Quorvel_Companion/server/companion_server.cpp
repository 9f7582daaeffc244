#include "Quorvel_Companion/server/companion_server.h"

#include <cassert>

#include "Quorvel_Companion/server/status_report.h"
#include "kit/log/log.h"
#include "kit/pairing/pairing_code.h"
#include "kit/wire/quorvel_protocol.h"

namespace quorvel {
namespace {

std::string describe(const MessageListener::State& state) {
    if (const auto* ready = std::get_if<MessageListener::Ready>(&state)) {
        return "ready (port " + std::to_string(ready->port) + ")";
    }
    if (const auto* failed = std::get_if<MessageListener::Failed>(&state)) return "failed: " + failed->text;
    return "cancelled";
}

}  // namespace

std::shared_ptr<CompanionServer> CompanionServer::create(ServerEnvironment environment,
                                                         StatusHandler onStatus) {
    return std::make_shared<CompanionServer>(Tag{}, std::move(environment), std::move(onStatus));
}

ServerFactory CompanionServer::factory(ServerEnvironment environment) {
    return [environment](StatusHandler onStatus) -> std::shared_ptr<ServerControl> {
        // The environment is copied on each call, so one factory can make several servers.
        return create(environment, std::move(onStatus));
    };
}

CompanionServer::CompanionServer(Tag, ServerEnvironment environment, StatusHandler onStatus)
    : env_(std::move(environment)),
      commands_(env_.system, env_.events),
      onStatus_(std::move(onStatus)),
      settings_(SettingsWriter::create(env_.defaults)),
      quality_(env_.uptime ? env_.uptime : Uptime::system()) {
    if (env_.defaults) selectedDisplayID_ = env_.defaults->uint32ForKey(std::string(displayIDKey));
}

CompanionServer::~CompanionServer() {
    // Nothing can call back any more (every callback holds the server weakly); let the
    // listener and the connections go with it.
    if (listener_) listener_->cancel();
    if (active_) active_->cancel();
    for (const Channel& channel : pending_) channel->cancel();
    if (streamer_) streamer_->stop();
}

void CompanionServer::start(Data secret, std::string name) {
    // The weak pointer lets a server be destroyed while this waits in the queue; the task then
    // does nothing. `mutable` allows the captured secret and name to be moved on instead of
    // copied.
    queue_.async([weak = weak_from_this(), secret = std::move(secret), name = std::move(name)]() mutable {
        auto self = weak.lock();
        if (!self) return;
        self->secret_ = std::move(secret);
        self->name_ = std::move(name);
        self->restartListener();
    });
}

void CompanionServer::reset(Data secret) {
    queue_.async([weak = weak_from_this(), secret = std::move(secret)]() mutable {
        auto self = weak.lock();
        if (!self) return;
        self->secret_ = std::move(secret);
        if (self->active_) self->active_->cancel();
        // Connections that finished their handshake with the old secret but have not
        // said hello go too: with the new secret in force they must not be admitted.
        // Taken out of `pending` at once, so nothing they still deliver is looked at.
        for (const Channel& channel : self->pending_) channel->cancel();
        self->pending_.clear();
        // A new listener is needed because the secret is handed over when one is created. Once
        // ready, it also leads to a new advertisement with the new secret's fingerprint.
        self->restartListener();
    });
}

void CompanionServer::update(MacStatus status) {
    queue_.async([weak = weak_from_this(), status = std::move(status)] {
        if (auto self = weak.lock()) self->applyUpdate(status);
    });
}

std::vector<std::string> CompanionServer::localAddresses() const {
    return localAddresses(env_.interfaces.get());
}
std::vector<WakeTarget> CompanionServer::wakeTargets() const {
    return wakeTargets(env_.interfaces.get());
}

// No interface source and a failed query both give an empty list, so callers cannot tell them from
// a computer without addresses.
std::vector<std::string> CompanionServer::localAddresses(const NetworkInterfaces* interfaces) {
    if (!interfaces) return {};
    const auto entries = interfaces->addresses();
    if (!entries) return {};
    return StatusReport::localAddresses(*entries);
}

std::vector<WakeTarget> CompanionServer::wakeTargets(const NetworkInterfaces* interfaces) {
    if (!interfaces) return {};
    const auto entries = interfaces->addresses();
    if (!entries) return {};
    return StatusReport::wakeTargets(*entries);
}

// Calls the handler directly on the calling thread, so the listener reports below reach it on the
// server's queue.
void CompanionServer::report(Status status) {
    if (onStatus_) onStatus_(std::move(status));
}

// Replaces the listener using the current `secret_`, so callers must store a new secret first.
void CompanionServer::restartListener() {
    assert(queue_.isCurrent());
    if (listener_) listener_->cancel();  // the reference stays until it is replaced below
    report(ServerStarting{});

    std::shared_ptr<MessageListener> listener;
    // Used when there is no listener factory or it returns null without throwing; an exception
    // supplies its own text.
    std::string failure = "The companion could not listen for the phone.";
    try {
        if (env_.listeners) listener = env_.listeners(secret_, env_.port, queue_);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (!listener) {
        // The previous listener was cancelled above, so its advertisement would point phones to a
        // port where nobody answers.
        if (env_.advertiser) env_.advertiser->withdraw();
        report(ServerFailed{failure});
        return;  // no retry: the model starts again
    }

    // Numbers this listener so that a late event from a predecessor can be recognised. The number
    // is captured by value; reading the member inside the callback would always match.
    const int generation = ++listenerGeneration_;
    std::weak_ptr<CompanionServer> weak = weak_from_this();
    // The server owns the listener, so capturing a shared pointer in these callbacks could keep
    // both alive in a cycle.
    listener->start(
        [weak, generation](MessageListener::State state) {
            if (auto self = weak.lock()) self->listenerStateChanged(generation, state);
        },
        [weak](std::shared_ptr<MessageChannel> channel) {
            if (auto self = weak.lock()) {
                self->accept(std::move(channel));
            } else {
                // No server is left to take the connection, so it is closed instead of leaving the
                // phone waiting.
                channel->cancel();
            }
        });
    listener_ = std::move(listener);
}

// Handles failure and readiness; a cancelled state is only logged, since cancelling is part of
// every ordinary restart.
void CompanionServer::listenerStateChanged(int generation, const MessageListener::State& state) {
    assert(queue_.isCurrent());
    log(LogLevel::info, logCategory, "Listener state: " + describe(state));
    if (const auto* failed = std::get_if<MessageListener::Failed>(&state)) {
        // Nothing listens on the port any more: the advertisement goes with the listener.
        if (generation == listenerGeneration_ && env_.advertiser) env_.advertiser->withdraw();
        report(ServerFailed{failed->text});
        queue_.asyncAfter(env_.timing.restartDelay, [self = shared_from_this(), generation] {
            // Skips the restart if another listener has started during the delay. If listener 3
            // fails and `reset` starts listener 4 meanwhile, 3 no longer equals 4 and the new
            // listener is left running.
            if (self->listenerGeneration_ == generation) self->restartListener();
        });
        return;
    }
    if (const auto* ready = std::get_if<MessageListener::Ready>(&state)) {
        // Uses the port the listener reports, not the configured one, and only for the current
        // listener, so a late event cannot publish an outdated port.
        if (generation == listenerGeneration_) advertise(ready->port);
        // While a phone is connected the listener may restart underneath; reporting "listening"
        // then would replace the connection's status.
        if (!active_) report(ServerListening{});
    }
}

void CompanionServer::advertise(std::uint16_t port) {
    if (!env_.advertiser) return;
    ServiceRecord record;
    record.name = name_;
    record.type = std::string(QuorvelProtocol::serviceType);
    record.port = port;
    // The record carries a fingerprint derived from the secret, not the secret itself. It is
    // computed at this moment, so a changed secret shows up only after advertising again.
    record.txt = {{std::string(QuorvelProtocol::TXTKey::fingerprint), PairingCode::fingerprint(secret_)},
                  {std::string(QuorvelProtocol::TXTKey::name), name_}};
    // The handler only logs: it holds nothing of the server.
    env_.advertiser->advertise(std::move(record), [](const std::string& description) {
        log(LogLevel::info, logCategory, "Bonjour registration changed: " + description);
    });
}

}  // namespace quorvel
