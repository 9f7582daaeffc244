// CompanionServer: the admitted phone's messages, the status report, the display
// choice, the clipboard, and the video and audio the streamer delivers.

#include <cassert>

#include "Quorvel_Companion/server/clipboard_exchange.h"
#include "Quorvel_Companion/server/companion_server.h"
#include "Quorvel_Companion/server/status_report.h"
#include "kit/dispatch/task_pool.h"
#include "kit/wire/buffer_pool.h"
#include "kit/wire/wipe.h"

namespace quorvel {
namespace {

// Decodes a JSON payload; none when it does not decode (the message is then dropped).
template <class T>
std::optional<T> decoded(ByteView data) {
    try {
        return WireCodec::decode<T>(data);
    } catch (const CodecError&) {
        return std::nullopt;
    }
}

// Whether encoded() can write the packet: at most 255 parameter sets of at most
// 65,535 bytes each.
bool encodable(const VideoPacket& packet) {
    if (packet.parameterSets.size() > VideoPacket::maxParameterSets) return false;
    for (const Data& set : packet.parameterSets) {
        if (set.size() > VideoPacket::maxParameterSetLength) return false;
    }
    return true;
}

}  // namespace

void CompanionServer::dispatch(const Channel& channel, std::uint32_t rawKind, Data& data) {
    assert(queue_.isCurrent());
    const auto kind = messageKindFromRaw(rawKind);
    if (!kind) return;
    switch (*kind) {
        case MessageKind::input:
            if (auto event = decoded<InputEvent>(data); event && env_.injector)
                env_.injector->handle(std::move(*event));
            break;
        case MessageKind::requestKeyframe:
            if (streamer_) streamer_->requestKeyframe();
            break;
        case MessageKind::clipboard:
            if (auto item = decoded<ClipboardItem>(data)) writeClipboard(std::move(*item));
            break;
        case MessageKind::requestClipboard:
            readClipboard(channel);
            break;
        case MessageKind::fileStart:
            if (auto offer = decoded<FileOffer>(data); offer && env_.files) {
                fileStep(channel, [offer = std::move(*offer)](FileReceiver& files) {
                    return files.beginTransfer(offer);
                });
            }
            break;
        case MessageKind::fileChunk:
            if (env_.files) {
                // The chunk's buffer goes back to the payload pool once written, so the
                // next chunk is read into memory that is mapped already.
                fileStep(channel, [chunk = std::move(data)](FileReceiver& files) mutable {
                    auto result = files.appendChunk(chunk);
                    BufferPool::payloads().give(std::move(chunk));
                    return result;
                });
            }
            break;
        case MessageKind::fileEnd:
            if (auto end = decoded<FileEnd>(data); end && env_.files) {
                fileStep(
                    channel, [id = end->id](FileReceiver& files) { return files.finishTransfer(id); }, true);
            }
            break;
        case MessageKind::audioControl:
            if (auto control = decoded<AudioControl>(data)) {
                wantsAudio_ = control->enabled;
                if (streamer_) streamer_->setAudio(control->enabled);
            }
            break;
        case MessageKind::command:
            if (auto command = decoded<MacCommand>(data)) commands_.carryOut(*command);
            break;
        case MessageKind::unlock:
            unlock(channel, data);
            break;
        case MessageKind::selectDisplay:
            if (auto selection = decoded<DisplaySelection>(data))
                selectDisplay(channel, selection->displayID);
            break;
        case MessageKind::hello:
        case MessageKind::displayInfo:
        case MessageKind::videoFrame:
        case MessageKind::macStatus:
        case MessageKind::fileResult:
        case MessageKind::audioPacket:
        case MessageKind::commandDone:
        case MessageKind::unlockResult:
            break;
    }
}

void CompanionServer::fileStep(const Channel& channel, FileStep step, bool endsTransfer) {
    // Writing and syncing a large file can take seconds; on its own queue it holds up
    // neither the picture nor the phone's input, and the steps keep their order.
    // Each chunk's buffer goes with its step (and from there into the payload pool), so
    // when a transfer's end has run, the pool is emptied, every buffer of it is freed,
    // and what the allocator kept can go back: an idle companion keeps none.
    std::function<void()> release = endsTransfer ? env_.releaseFreedMemory : nullptr;
    filesQueue_.async([files = env_.files, notices = env_.notices, channel, step = std::move(step),
                       release = std::move(release), endsTransfer] {
        if (auto result = step(*files)) {
            channel->sendJson(MessageKind::fileResult, *result);
            if (result->savedName && notices) notices->fileReceived(*result->savedName);
        }
        if (endsTransfer) BufferPool::payloads().clear();
        if (release) TaskPool::run(release);
    });
}

void CompanionServer::unlock(const Channel& channel, Data& data) {
    // The reader wipes the payload, and its own copies, whether it succeeds or not.
    std::optional<UnlockRequest> request;
    try {
        request = WireCodec::decodeUnlockRequest(data);
    } catch (const CodecError&) {
        return;
    }
    const bool allowed = permissions_.allowsUnlock.value_or(false);
    if (!env_.injector) {
        // No input service (no display server): nothing can be typed, and the phone
        // still hears so. Refusal by the user's setting comes first, as with one.
        wipe(request->password);
        channel->sendJson(MessageKind::unlockResult,
                          UnlockResult{allowed ? UnlockResult::Outcome::noAccessibility
                                               : UnlockResult::Outcome::notAllowed});
        return;
    }
    // The reply goes to the connection that asked, even if another phone is admitted
    // by the time the sequence ends.
    env_.injector->unlockAsync(std::move(request->password), allowed,
                               [channel, notices = env_.notices](UnlockResult::Outcome outcome) {
                                   channel->sendJson(MessageKind::unlockResult, UnlockResult{outcome});
                                   if (outcome == UnlockResult::Outcome::unlocked && notices)
                                       notices->unlocked();
                               });
}

void CompanionServer::selectDisplay(const Channel& channel, std::uint32_t displayID) {
    // The same display again changes nothing while its capture runs; after the capture
    // ended it starts a fresh one.
    if (selectedDisplayID_ == displayID && streamer_ && streamer_->isRunning()) return;
    selectedDisplayID_ = displayID;
    // The store syncs its file to disk: that must not hold up video and input here.
    settings_->setUInt32(std::string(displayIDKey), displayID);
    permissions_.selectedDisplayID = displayID;
    channel->sendJson(MessageKind::macStatus, permissions_);
    if (streamer_) {
        streamer_->stop();
        streamer_.reset();
    }
    startStream(channel);
}

void CompanionServer::applyUpdate(const MacStatus& status) {
    assert(queue_.isCurrent());
    MacStatus next = StatusReport::withDisplayChoice(status, selectedDisplayID_);
    if (next == permissions_) return;
    const bool captureAllowedNow = next.canCapture && !permissions_.canCapture;
    permissions_ = std::move(next);
    if (active_ && isGreeted_) {
        active_->sendJson(MessageKind::macStatus, permissions_);
        if (captureAllowedNow && !streamer_) startStream(active_);
    }
}

// The clipboard takes its turn behind the input received before it: a phone that types
// and then reads the clipboard reads what the typing left there (the reply also tells
// it the typing is done), and one that sets the clipboard and then pastes pastes what
// it set. Reads and writes keep their order among themselves.
void CompanionServer::afterInput(std::function<void()> work) {
    if (env_.injector)
        env_.injector->afterPendingInput(std::move(work));
    else
        work();
}

void CompanionServer::readClipboard(const Channel& channel) {
    afterInput([clipboard = env_.clipboard, mainThread = env_.mainThread, channel] {
        if (!clipboard || !mainThread) {
            channel->sendJson(MessageKind::clipboard, ClipboardItem{});
            return;
        }
        mainThread->post([clipboard, channel] {
            channel->sendJson(MessageKind::clipboard, ClipboardExchange::read(*clipboard));
        });
    });
}

void CompanionServer::writeClipboard(ClipboardItem item) {
    if (!env_.clipboard || !env_.mainThread) return;
    afterInput([clipboard = env_.clipboard, mainThread = env_.mainThread, item = std::move(item)]() mutable {
        mainThread->post([clipboard, item = std::move(item)] { ClipboardExchange::write(*clipboard, item); });
    });
}

void CompanionServer::videoPacket(VideoPacket packet) {
    assert(queue_.isCurrent());
    if (!active_) return;
    // A packet that cannot be encoded is dropped and changes nothing; one that can is
    // encoded only if it goes out.
    if (!encodable(packet)) return;
    const VideoQuality::Decision decision = quality_.video(packet.isKeyframe, active_->queuedSends());
    // The picture goes to the socket as it lies, after the packet's fields.
    if (decision.send)
        active_->send(MessageKind::videoFrame, packet.encodedHeader(), std::move(packet.payload));
    if (decision.requestKeyframe && streamer_) streamer_->requestKeyframe();
    if (decision.newScale && streamer_) streamer_->setBitrateScale(*decision.newScale);
    if (decision.watchForRoom) watchForRoom(active_);
}

void CompanionServer::watchForRoom(const Channel& channel) {
    // A still screen sends no further frame that could meet the free link, so the
    // connection says when its queue has room; the callback only hops here.
    std::weak_ptr<CompanionServer> weakSelf = weak_from_this();
    std::weak_ptr<MessageChannel> weakChannel = channel;
    channel->whenQueuedBelow(VideoQuality::videoSendLimit, [weakSelf, weakChannel] {
        auto self = weakSelf.lock();
        if (!self) return;
        self->queue_.async([weakSelf, weakChannel] {
            auto self = weakSelf.lock();
            auto channel = weakChannel.lock();
            if (!self || !channel || self->active_ != channel) return;
            if (self->quality_.roomAgain() && self->streamer_) self->streamer_->requestKeyframe();
        });
    });
}

void CompanionServer::audioPayload(Data payload) {
    assert(queue_.isCurrent());
    if (!active_ || !wantsAudio_ || !VideoQuality::allowsAudio(active_->queuedSends())) return;
    active_->send(MessageKind::audioPacket, std::move(payload));
}

}  // namespace quorvel
