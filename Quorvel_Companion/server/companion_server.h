#pragma once

// CompanionServer: the companion's network side. It listens for the phone and
// advertises itself over DNS-SD, admits one phone at a time (the newest hello wins),
// dispatches the phone's messages to the injector, the file receiver, the streamer,
// the clipboard and the system commands, streams the screen back with a bit rate that
// follows the link, and reports its status to the model.
//
// Every field lives on the "quorvel.server" queue. The entry points only schedule work
// there; listener, connection and streamer callbacks hold the server weakly and hop
// there before they touch anything. The status handler is called on the queue. The file
// receiver is used only on the "quorvel.files" queue, where the server hands it the
// file messages in the order they came; its replies go from there to the phone that
// sent them.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Quorvel_Companion/server/server_control.h"
#include "Quorvel_Companion/server/server_environment.h"
#include "Quorvel_Companion/server/server_status.h"
#include "Quorvel_Companion/server/settings_writer.h"
#include "Quorvel_Companion/server/system_commands.h"
#include "Quorvel_Companion/server/video_quality.h"
#include "kit/connection/message_channel.h"
#include "kit/connection/message_listener.h"
#include "kit/dispatch/serial_queue.h"
#include "kit/wire/payloads.h"

namespace quorvel {

class CompanionServer final : public ServerControl, public std::enable_shared_from_this<CompanionServer> {
public:
    using Status = ServerStatus;
    using Channel = std::shared_ptr<MessageChannel>;

    static constexpr std::string_view logCategory = "server";
    // Reported when the platform ends capture without a reason.
    static constexpr std::string_view captureStoppedText = "Screen capture stopped.";
    // Put before the cause when capture cannot start.
    static constexpr std::string_view captureFailedText = "Screen capture failed: ";
    // The largest frame a connection may send before its hello: only hello and command
    // mean anything there, and both are small.
    static constexpr std::size_t preHelloFrameLimit = 64 * 1024;
    // The user default that keeps the phone's display choice.
    static constexpr std::string_view displayIDKey = "displayID";

    // Builds the server; nothing starts until start().
    static std::shared_ptr<CompanionServer> create(ServerEnvironment environment, StatusHandler onStatus);
    // A factory for the model, over one environment.
    static ServerFactory factory(ServerEnvironment environment);

    ~CompanionServer() override;
    CompanionServer(const CompanionServer&) = delete;
    CompanionServer& operator=(const CompanionServer&) = delete;

    // --- ServerControl
    void start(Data secret, std::string name) override;
    void reset(Data secret) override;
    void update(MacStatus status) override;
    std::vector<std::string> localAddresses() const override;
    std::vector<WakeTarget> wakeTargets() const override;
    std::shared_ptr<InputInjector> injector() const override { return env_.injector; }

    // The same queries over any interface source (none gives empty lists).
    static std::vector<std::string> localAddresses(const NetworkInterfaces* interfaces);
    static std::vector<WakeTarget> wakeTargets(const NetworkInterfaces* interfaces);

    SerialQueue& queue() { return queue_; }
    SerialQueue& filesQueue() { return filesQueue_; }
    // Writes the display choice off `queue`; any thread.
    SettingsWriter& settings() { return *settings_; }

    // Snapshots for tests and diagnostics; call them on the queue.
    const MacStatus& permissions() const { return permissions_; }
    std::optional<std::uint32_t> selectedDisplayID() const { return selectedDisplayID_; }
    const Channel& active() const { return active_; }
    const std::vector<Channel>& pending() const { return pending_; }
    const std::shared_ptr<ServerStreamer>& streamer() const { return streamer_; }
    bool wantsAudio() const { return wantsAudio_; }
    bool isGreeted() const { return isGreeted_; }
    const VideoQuality& quality() const { return quality_; }
    int listenerGeneration() const { return listenerGeneration_; }

private:
    struct Tag {};

public:
    CompanionServer(Tag, ServerEnvironment environment, StatusHandler onStatus);

private:
    // Listener life (companion_server.cpp).
    void restartListener();
    void listenerStateChanged(int generation, const MessageListener::State& state);
    void advertise(std::uint16_t port);
    void report(Status status);

    // Admission (companion_server_admission.cpp).
    void accept(Channel channel);
    void route(const Channel& channel, MessageChannel::Event event);
    void pendingEvent(const Channel& channel, MessageChannel::Event& event);
    void activeEvent(const Channel& channel, MessageChannel::Event& event);
    void greet(const Channel& channel, const Hello& hello);
    void endStay();
    void startStream(const Channel& channel);
    bool isPending(const MessageChannel* channel) const;
    void captureStopped(const std::optional<std::string>& reason);
    // Hands freed memory back to the system a moment from now (a stream ended).
    void releaseMemorySoon();
    void displayChanged(const DisplayInfo& display, const DisplayRect& bounds);

    // Dispatch, status and media (companion_server_dispatch.cpp).
    void dispatch(const Channel& channel, std::uint32_t kind, Data& data);
    void applyUpdate(const MacStatus& status);
    void selectDisplay(const Channel& channel, std::uint32_t displayID);
    // One step of a transfer, run on filesQueue_; a result is sent as fileResult.
    using FileStep = std::function<std::optional<FileResult>(FileReceiver&)>;
    // `endsTransfer`: the step ends a transfer, after which freed memory is handed back.
    void fileStep(const Channel& channel, FileStep step, bool endsTransfer = false);
    void unlock(const Channel& channel, Data& data);
    // Runs `work` once the injector has performed the input received so far (at once
    // when there is no injector); `work` runs on the input queue and must be short.
    void afterInput(std::function<void()> work);
    void readClipboard(const Channel& channel);
    void writeClipboard(ClipboardItem item);
    void videoPacket(VideoPacket packet);
    // Asks for the keyframe that ends a congestion drop once `channel` has room.
    void watchForRoom(const Channel& channel);
    void audioPayload(Data payload);

    SerialQueue queue_{"quorvel.server"};
    SerialQueue filesQueue_{"quorvel.files"};
    ServerEnvironment env_;
    SystemCommands commands_;
    StatusHandler onStatus_;
    const std::shared_ptr<SettingsWriter> settings_;

    // Confined to queue_.
    std::shared_ptr<MessageListener> listener_;
    int listenerGeneration_ = 0;
    Channel active_;
    std::vector<Channel> pending_;
    std::shared_ptr<ServerStreamer> streamer_;
    int streamerGeneration_ = 0;  // counts streamers made; names the current one
    bool isGreeted_ = false;
    MacStatus permissions_;
    bool wantsAudio_ = false;
    std::optional<std::uint32_t> selectedDisplayID_;
    VideoQuality quality_;
    Data secret_;
    std::string name_;
};

}  // namespace quorvel
