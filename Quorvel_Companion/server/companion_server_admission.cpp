// CompanionServer: accepting connections, the hello handshake, the end of a phone's
// stay, and starting the screen stream for the admitted phone.

#include <algorithm>
#include <cassert>

#include "Quorvel_Companion/server/companion_server.h"
#include "kit/dispatch/task_pool.h"
#include "kit/log/log.h"
#include "kit/wire/buffer_pool.h"

namespace quorvel {

// Compares addresses only and never dereferences the pointer. Both the admission timer and route
// rely on this list to tell a waiting connection from an admitted or dropped one.
bool CompanionServer::isPending(const MessageChannel* channel) const {
    return std::any_of(pending_.begin(), pending_.end(),
                       [channel](const Channel& c) { return c.get() == channel; });
}

void CompanionServer::accept(Channel channel) {
    assert(queue_.isCurrent());
    pending_.push_back(channel);

    std::weak_ptr<CompanionServer> weakSelf = weak_from_this();
    std::weak_ptr<MessageChannel> weakChannel = channel;
    queue_.asyncAfter(env_.timing.admissionTimeout, [weakSelf, weakChannel] {
        auto self = weakSelf.lock();
        auto channel = weakChannel.lock();
        if (self && channel && self->isPending(channel.get())) channel->cancel();
    });

    // A peer that has not said hello cannot make the connection hold a large payload.
    channel->limitFramesUntilHello(preHelloFrameLimit);
    // The handler keeps the channel until the channel drops it after its closed event.
    channel->start([weakSelf, channel](MessageChannel::Event event) {
        auto self = weakSelf.lock();
        if (!self) return;
        self->queue_.async([weakSelf, channel, event = std::move(event)]() mutable {
            if (auto self = weakSelf.lock()) self->route(channel, std::move(event));
        });
    });
}

void CompanionServer::route(const Channel& channel, MessageChannel::Event event) {
    assert(queue_.isCurrent());
    // The channel's role is looked up when the event runs, not when it arrived. If a hello and an
    // input message arrive back to back, greet runs first, so the input already finds its channel
    // in active_ and is dispatched.
    if (channel == active_) {
        activeEvent(channel, event);
    } else if (isPending(channel.get())) {
        pendingEvent(channel, event);
    }
    // A connection that is neither was cancelled here (replaced by a newer phone,
    // timed out, or dropped by a reset): what it still delivers changes nothing.
}

void CompanionServer::pendingEvent(const Channel& channel, MessageChannel::Event& event) {
    if (std::holds_alternative<MessageChannel::Closed>(event)) {
        std::erase(pending_, channel);
        return;
    }
    auto* message = std::get_if<MessageChannel::Message>(&event);
    if (!message) return;
    const auto kind = messageKindFromRaw(message->kind);
    if (kind == MessageKind::hello) {
        Hello hello;
        try {
            hello = WireCodec::decode<Hello>(message->data);
        } catch (const CodecError&) {
            return;  // stays pending; the admission check ends it unless a good hello follows
        }
        greet(channel, hello);
    } else if (kind == MessageKind::command) {
        MacCommand command;
        try {
            command = WireCodec::decode<MacCommand>(message->data);
        } catch (const CodecError&) {
            return;
        }
        // A command needs no hello. The connection stays pending, so the admitted phone and its
        // stream are untouched and the admission timer still applies.
        commands_.carryOut(command);
        channel->send(MessageKind::commandDone, {});
    }
}

void CompanionServer::greet(const Channel& channel, const Hello& hello) {
    std::erase(pending_, channel);
    if (active_) {
        active_->cancel();
        endStay();
    }
    active_ = channel;
    isGreeted_ = true;
    quality_.resetScale();
    // A running capture still has the last phone's rate: the controller steps up only
    // from below the full rate, so it would never tell the encoder on its own.
    if (streamer_) streamer_->setBitrateScale(quality_.bitrateScale());
    report(ServerConnected{hello.deviceName});
    channel->sendJson(MessageKind::macStatus, permissions_);
    startStream(channel);
}

void CompanionServer::activeEvent(const Channel& channel, MessageChannel::Event& event) {
    if (auto* message = std::get_if<MessageChannel::Message>(&event)) {
        dispatch(channel, message->kind, message->data);
        return;
    }
    if (std::holds_alternative<MessageChannel::Closed>(event)) {
        endStay();
        if (streamer_) {
            streamer_->stop();
            streamer_.reset();
        }
        releaseMemorySoon();
        report(ServerListening{});
    }
}

void CompanionServer::endStay() {
    active_.reset();
    isGreeted_ = false;
    // Behind the phone's last chunks on the files queue, so their buffers are back in the
    // pool when it is emptied.
    if (env_.files)
        filesQueue_.async([files = env_.files] {
            files->discardTransfer();
            BufferPool::payloads().clear();
        });
    wantsAudio_ = false;
    if (streamer_) streamer_->setAudio(false);
    // What the phone typed is still typed; then nothing stays held.
    if (env_.injector) env_.injector->finishAndReleaseAll();
}

void CompanionServer::startStream(const Channel& channel) {
    assert(queue_.isCurrent());
    if (streamer_ && streamer_->isRunning()) {
        if (auto display = streamer_->display()) {
            channel->sendJson(MessageKind::displayInfo, *display);
            // The new phone cannot decode the deltas already on their way: it gets
            // nothing until the keyframe asked for here.
            quality_.awaitKeyframe();
            streamer_->requestKeyframe();
            return;
        }
    }
    if (!env_.streamers) return;

    // Each callback names its streamer by generation, so what a replaced streamer still
    // delivers is dropped.
    const int generation = ++streamerGeneration_;
    std::weak_ptr<CompanionServer> weak = weak_from_this();
    auto onQueue = [weak, generation](auto work) {
        auto self = weak.lock();
        if (!self) return;
        self->queue_.async([weak, generation, work = std::move(work)]() mutable {
            auto self = weak.lock();
            if (self && self->streamer_ && self->streamerGeneration_ == generation) work(*self);
        });
    };
    ServerStreamer::Callbacks callbacks;
    callbacks.onPacket = [onQueue](VideoPacket packet) {
        onQueue([packet = std::move(packet)](CompanionServer& self) mutable {
            self.videoPacket(std::move(packet));
        });
    };
    callbacks.onAudio = [onQueue](Data payload) {
        onQueue([payload = std::move(payload)](CompanionServer& self) mutable {
            self.audioPayload(std::move(payload));
        });
    };
    callbacks.onStop = [onQueue](std::optional<std::string> reason) {
        onQueue([reason = std::move(reason)](CompanionServer& self) { self.captureStopped(reason); });
    };
    callbacks.onDisplayChange = [onQueue](DisplayInfo display, DisplayRect bounds) {
        onQueue([display = std::move(display), bounds](CompanionServer& self) {
            self.displayChanged(display, bounds);
        });
    };
    std::shared_ptr<ServerStreamer> streamer = env_.streamers(std::move(callbacks));
    if (!streamer) return;

    streamer_ = streamer;
    streamer->setAudio(wantsAudio_);
    // A new encoder starts at its full rate; one made while the link is still held
    // back (another display chosen) starts where the controller stands.
    if (quality_.bitrateScale() < VideoQuality::highestScale)
        streamer->setBitrateScale(quality_.bitrateScale());
    quality_.awaitKeyframe();

    TaskPool::run([weak, streamer, channel] {
        std::optional<std::uint32_t> displayID;
        {
            auto self = weak.lock();
            if (!self) return;
            displayID = self->queue_.sync([&self] { return self->selectedDisplayID_; });
        }
        try {
            DisplayInfo info = streamer->start(displayID);
            auto self = weak.lock();
            if (!self) return;
            self->queue_.async([self, streamer, channel, info = std::move(info)] {
                if (self->active_ != channel || self->streamer_ != streamer) return;
                if (self->env_.injector) self->env_.injector->setBounds(streamer->displayBounds());
                channel->sendJson(MessageKind::displayInfo, info);
                streamer->requestKeyframe();
            });
        } catch (const std::exception& error) {
            auto self = weak.lock();
            if (!self) return;
            self->queue_.async([self, streamer, text = std::string(captureFailedText) + error.what()] {
                // A streamer replaced meanwhile (a newer phone, another display) speaks
                // for nothing: its failure must not overwrite the status of the one
                // that streams now.
                if (self->streamer_ != streamer) return;
                self->streamer_.reset();
                self->report(ServerFailed{text});
            });
        }
    });
}

void CompanionServer::releaseMemorySoon() {
    if (!env_.releaseFreedMemory) return;
    // Holds only the function: it runs even if the server is gone by then.
    queue_.asyncAfter(env_.timing.releaseDelay,
                      [release = env_.releaseFreedMemory] { TaskPool::run(release); });
}

// Reached through onQueue, so only for the current streamer. The phone stays admitted, and its
// messages are still dispatched without a picture.
void CompanionServer::captureStopped(const std::optional<std::string>& reason) {
    // A stopped streamer does not start again: the next phone, display choice or
    // permission change makes a new one.
    streamer_.reset();
    report(ServerFailed{reason ? *reason : std::string(captureStoppedText)});
}

void CompanionServer::displayChanged(const DisplayInfo& display, const DisplayRect& bounds) {
    // The injector gets the new bounds before the phone is told of the display.
    if (env_.injector) env_.injector->setBounds(bounds);
    if (active_) active_->sendJson(MessageKind::displayInfo, display);
}

}  // namespace quorvel
