#pragma once

// A companion made of the kit for the client's tests: a QuorvelListener on 127.0.0.1
// and a small script that answers as the companion does (hello with macStatus,
// displayInfo and a looping H.264 stream; the newest hello closes the phone it
// replaces; clipboard, files, commands, unlock, display choice) and records what the
// client sent.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "kit/connection/quorvel_listener.h"
#include "kit/pairing/pairing_code.h"
#include "kit/pairing/pairing_invite.h"
#include "kit/wire/wire_codec.h"
#include "tests/tools/quorvel/h264_test_stream.h"

namespace quorvel::test {

class CompanionStandIn {
public:
    struct Script {
        MacStatus status{true,
                         true,
                         true,
                         std::vector<WakeTarget>{{"02:1a:2b:3c:4d:5e", "127.0.0.1", "127.0.0.1"}},
                         std::vector<DisplayOption>{{1, "Main Screen", true}, {2, "Side Screen", false}},
                         1u};
        DisplayInfo display{"Main Screen", 320, 240};
        bool sendVideo = true;
        // The screen stands still after this many frames to a phone: no more video.
        std::optional<int> stillAfterFrames;
        ClipboardItem clipboard{std::string("from the companion"), std::nullopt};
        UnlockResult::Outcome unlockOutcome = UnlockResult::Outcome::unlocked;
        // Cancel the connection once this many file bytes have arrived.
        std::optional<std::int64_t> dropAfterFileBytes;
    };

    struct Received {
        std::vector<Hello> hellos;
        std::vector<InputEvent> inputs;
        std::vector<std::size_t> clipboardRequests;  // how many inputs had come before each
        std::vector<ClipboardItem> clipboards;
        std::vector<MacCommand> commands;
        std::vector<bool> commandsGreeted;  // whether the connection had said hello
        std::vector<std::string> passwords;
        std::vector<std::uint32_t> selections;
        std::vector<bool> audio;
        std::map<std::string, Data> files;  // by offered name, complete ones only
        int keyframeRequests = 0;
        int videoFramesSent = 0;  // to every connection together
    };

    explicit CompanionStandIn(Data secret) : CompanionStandIn(std::move(secret), Script()) {}
    CompanionStandIn(Data secret, Script script)
        : secret_(std::move(secret)), script_(std::move(script)), queue_("quorvel.server") {
        static const auto packets = encodeTestStream(320, 240, 30, 30);
        packets_ = &packets;
        listen(0);
        streamer_ = std::thread([this] { streamLoop(); });
    }

    ~CompanionStandIn() {
        // The loop looks at the flag once per tick, so the join takes about one 33 ms sleep at
        // most.
        stop_ = true;
        streamer_.join();
        listener_->cancel();
        // The empty job waits its turn on the queue, so accept callbacks queued earlier have
        // finished before the table is copied.
        queue_.sync([] {});
        std::vector<std::shared_ptr<QuorvelConnection>> all;
        {
            // The connections are copied out and cancelled without the lock. Their callbacks take
            // mutex_ and erase from the table, so waiting for them with the lock held could
            // deadlock, and cancelling inside the loop could upset the iteration.
            std::lock_guard lock(mutex_);
            for (auto& [c, state] : connections_) all.push_back(c);
        }
        for (auto& c : all) {
            c->cancel();
            // Waits for callbacks still running on this connection, since they capture this and
            // use members about to be destroyed.
            c->queue().sync([] {});
        }
    }

    std::uint16_t port() const { return listener_->port(); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
    std::string fingerprint() const { return PairingCode::fingerprint(secret_); }
    std::string inviteLink(const std::string& name = "Studio") const {
        return PairingInvite{name, secret_, port(), {"127.0.0.1"}}.url();
    }

    // As the companion's reset: a new secret on the same port, then the phone's
    // connection is closed.
    void resetPairing(Data secret) {
        queue_.sync([&] {
            const auto port = listener_->port();
            listener_->cancel();
            secret_ = std::move(secret);
            listen(port);
        });
        std::lock_guard lock(mutex_);
        for (auto& [c, state] : connections_) {
            if (state.dropped) continue;
            state.dropped = true;
            c->cancel();
        }
    }

    // Returns a copy made under the lock, so a test can inspect it while messages keep coming in.
    Received received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }

    // Waits until `done(received)` holds.
    bool waitUntil(const std::function<bool(const Received&)>& done,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        // The condition is tested at once and again after each wake-up; on timeout its last value
        // is returned, so false means it still did not hold. It runs with mutex_ held, so it must
        // look only at its argument: calling received() from it would lock the same mutex twice.
        return changed_.wait_for(lock, timeout, [&] { return done(received_); });
    }

private:
    struct State {
        bool greeted = false;
        std::size_t next = 0;  // next packet of the loop
        int framesSent = 0;
        // Set from fileStart until the matching fileEnd; chunks that arrive while it is empty are
        // ignored.
        std::optional<FileOffer> file;
        Data fileBytes;
        bool dropped = false;  // cancelled: messages still on their way are not handled
    };

    void accept(std::shared_ptr<QuorvelConnection> c) {
        // The callback is handed to the connection itself, so a shared pointer captured in it
        // could keep the connection alive through its own callback.
        std::weak_ptr<QuorvelConnection> weak = c;
        {
            std::lock_guard lock(mutex_);
            // Entered before start, because handle ignores messages from a connection that is not
            // in the table.
            connections_[c] = State{};
        }
        c->start([this, weak](QuorvelConnection::Event e) {
            auto c = weak.lock();
            if (!c) return;
            if (auto* m = std::get_if<QuorvelConnection::Message>(&e)) handle(c, *m);
            if (std::holds_alternative<QuorvelConnection::Closed>(e)) {
                // Erasing gives up the table's reference; the local c keeps the connection alive
                // until this callback returns.
                std::lock_guard lock(mutex_);
                connections_.erase(c);
            }
        });
    }

    void listen(std::uint16_t port) {
        listener_ = QuorvelListener::make(TransportParameters::quorvel(secret_), port, queue_,
                                          asio::ip::make_address("127.0.0.1"));
        listener_->start([](QuorvelListener::State) {},
                         [this](std::shared_ptr<MessageChannel> c) {
                             accept(std::static_pointer_cast<QuorvelConnection>(std::move(c)));
                         });
    }

    // Turns a decoding failure into an empty result, so a malformed message is ignored instead of
    // throwing out of the connection's callback.
    template <class T>
    static std::optional<T> read(const Data& d) {
        try {
            return WireCodec::decode<T>(d);
        } catch (const CodecError&) {
            return std::nullopt;
        }
    }

    void handle(const std::shared_ptr<QuorvelConnection>& c, const QuorvelConnection::Message& m) {
        std::unique_lock lock(mutex_);
        auto it = connections_.find(c);
        if (it == connections_.end()) return;
        State& state = it->second;
        if (state.dropped) return;
        const auto kind = messageKindFromRaw(m.kind);
        if (!kind) return;
        switch (*kind) {
            case MessageKind::hello:
                if (auto h = read<Hello>(m.data)) {
                    // The newest phone wins: the one it replaces is closed, with no word.
                    for (auto& [other, otherState] : connections_) {
                        if (other == c || !otherState.greeted || otherState.dropped) continue;
                        otherState.dropped = true;
                        other->cancel();
                    }
                    received_.hellos.push_back(*h);
                    state.greeted = true;
                    state.next = 0;
                    c->sendJson(MessageKind::macStatus, script_.status);
                    c->sendJson(MessageKind::displayInfo, script_.display);
                }
                break;
            case MessageKind::command:
                if (auto cmd = read<MacCommand>(m.data)) {
                    received_.commands.push_back(*cmd);
                    received_.commandsGreeted.push_back(state.greeted);
                    if (!state.greeted) c->send(MessageKind::commandDone, {});
                }
                break;
            default:
                if (state.greeted) handleGreeted(c, state, *kind, m.data);
                break;
        }
        changed_.notify_all();
    }

    void handleGreeted(const std::shared_ptr<QuorvelConnection>& c, State& state, MessageKind kind,
                       const Data& data) {
        switch (kind) {
            case MessageKind::input:
                if (auto e = read<InputEvent>(data)) received_.inputs.push_back(*e);
                break;
            case MessageKind::requestKeyframe:
                ++received_.keyframeRequests;
                state.next = 0;
                break;
            case MessageKind::requestClipboard:
                received_.clipboardRequests.push_back(received_.inputs.size());
                c->sendJson(MessageKind::clipboard, script_.clipboard);
                break;
            case MessageKind::clipboard:
                if (auto item = read<ClipboardItem>(data)) received_.clipboards.push_back(*item);
                break;
            case MessageKind::fileStart:
                if (auto offer = read<FileOffer>(data)) {
                    state.file = *offer;
                    state.fileBytes.clear();
                }
                break;
            case MessageKind::fileChunk:
                if (state.file) {
                    state.fileBytes.insert(state.fileBytes.end(), data.begin(), data.end());
                    if (script_.dropAfterFileBytes &&
                        std::int64_t(state.fileBytes.size()) >= *script_.dropAfterFileBytes) {
                        state.dropped = true;
                        c->cancel();
                    }
                }
                break;
            case MessageKind::fileEnd:
                if (auto end = read<FileEnd>(data); end && state.file && end->id == state.file->id) {
                    FileResult result{end->id, std::nullopt, std::nullopt};
                    if (std::int64_t(state.fileBytes.size()) == state.file->size) {
                        result.savedName = state.file->name;
                        received_.files[state.file->name] = state.fileBytes;
                    } else {
                        result.error = "The file arrived incomplete.";
                    }
                    c->sendJson(MessageKind::fileResult, result);
                    state.file.reset();
                }
                break;
            case MessageKind::unlock:
                if (auto u = read<UnlockRequest>(data)) {
                    received_.passwords.push_back(u->password);
                    c->sendJson(MessageKind::unlockResult, UnlockResult{script_.unlockOutcome});
                }
                break;
            case MessageKind::selectDisplay:
                if (auto s = read<DisplaySelection>(data)) {
                    received_.selections.push_back(s->displayID);
                    script_.status.selectedDisplayID = s->displayID;
                    c->sendJson(MessageKind::macStatus, script_.status);
                    c->sendJson(MessageKind::displayInfo, script_.display);
                    state.next = 0;
                }
                break;
            case MessageKind::audioControl:
                if (auto a = read<AudioControl>(data)) received_.audio.push_back(a->enabled);
                break;
            default:
                break;
        }
    }

    // A frame every 33 ms to each greeted connection, looping over the packets
    // (each loop starts with a keyframe); audio when asked for.
    void streamLoop() {
        std::uint64_t frame = 0;
        while (!stop_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(33));
            ++frame;
            std::lock_guard lock(mutex_);
            if (!script_.sendVideo) continue;
            for (auto& [c, state] : connections_) {
                if (!state.greeted || state.dropped) continue;
                if (script_.stillAfterFrames && state.framesSent >= *script_.stillAfterFrames) continue;
                ++state.framesSent;
                VideoPacket p = (*packets_)[state.next];
                state.next = (state.next + 1) % packets_->size();
                p.timestampMicros = frame * 33'333;
                c->send(MessageKind::videoFrame, p.encoded());
                ++received_.videoFramesSent;
                if (!received_.audio.empty() && received_.audio.back())
                    c->send(MessageKind::audioPacket, Data(1600 * 4, 0));
            }
            changed_.notify_all();
        }
    }

    Data secret_;
    Script script_;
    SerialQueue queue_;
    std::shared_ptr<QuorvelListener> listener_;
    const std::vector<VideoPacket>* packets_ = nullptr;
    std::thread streamer_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    // The shared pointers used as keys keep the connections alive until Closed removes them.
    std::map<std::shared_ptr<QuorvelConnection>, State> connections_;
    Received received_;
};

}  // namespace quorvel::test
