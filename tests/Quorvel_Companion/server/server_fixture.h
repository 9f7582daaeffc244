#pragma once

// A CompanionServer over fakes: scripted listeners and channels, a fake streamer, the
// recording platform services, a real injector over recording event services and a
// real file receiver over the in-memory file system. Timers are shortened.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "Quorvel_Companion/server/companion_server.h"
#include "kit/pairing/pairing_code.h"
#include "platform/fake/fake_platform.h"
#include "tests/support/channel_tracker.h"
#include "tests/support/fake_message_channel.h"
#include "tests/support/fake_message_listener.h"
#include "tests/support/fake_server_streamer.h"

namespace quorvel::test {

// Polls `done` until it holds; false after `timeout`.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

struct ServerFixture : ::testing::Test {
    FakeListenerFactory listeners;
    // The channels handed to the server by listeners made through `tracked`.
    ChannelTracker serverChannels;
    FakeStreamerFactory streamers;
    // The platform's fakes; the server takes them through environment(), and a test
    // that builds a model beside it hands it fakes.platform().
    FakePlatform fakes;
    std::shared_ptr<RecordingServiceAdvertiser> advertiser = fakes.advertiser;
    std::shared_ptr<FakeNetworkInterfaces> interfaces = fakes.interfaces;
    std::shared_ptr<RecordingSystemControl> system = fakes.system;
    std::shared_ptr<RecordingEventServices> events = fakes.events;
    std::shared_ptr<MemoryClipboard> clipboard = fakes.clipboard;
    std::shared_ptr<ManualMainThread> mainThread = fakes.mainThread;
    std::shared_ptr<MemoryUserDefaults> defaults = fakes.defaults;
    std::shared_ptr<FakeFileSystem> fileSystem = fakes.fileSystem;
    std::shared_ptr<ManualUptime> uptime = fakes.uptime;  // starts at 1000 s
    std::shared_ptr<InputInjector> injector =
        InputInjector::create(events, uptime, [](InputInjector::Seconds) {});
    std::shared_ptr<FileReceiver> files = std::make_shared<FileReceiver>(fileSystem);
    std::shared_ptr<RecordingNotifier> notifier = fakes.notifier;
    std::shared_ptr<RecordingFileLauncher> launcher = fakes.fileLauncher;

    const Data secret = Data(16, 0x11);
    std::shared_ptr<std::atomic<int>> memoryReleases = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<CompanionServer> server;

    ServerFixture() { events->setDisplays({{0, 0, 1920, 1080}}); }
    ~ServerFixture() override {
        if (!server) return;
        drain();
        // A delayed restart holds the server until it has run; let it go before the
        // fakes it calls do.
        std::weak_ptr<CompanionServer> weak = server;
        server.reset();
        EXPECT_TRUE(eventually([&] { return weak.expired(); }));
        // The server's destructor only asks its connections to close; each finishes on
        // its own queue a moment later. Waiting for that keeps the process from ending
        // (and stopping the dispatch pool) while a close is still queued.
        EXPECT_TRUE(serverChannels.waitUntilAllGone())
            << serverChannels.live() << " of " << serverChannels.made() << " connections still alive";
    }

    // `factory`, with every channel its listeners hand over recorded in `serverChannels`.
    MessageListenerFactory tracked(MessageListenerFactory factory) {
        return serverChannels.wrap(std::move(factory));
    }

    ServerEnvironment environment() {
        ServerEnvironment env;
        env.listeners = listeners.factory();
        env.advertiser = advertiser;
        env.interfaces = interfaces;
        env.system = system;
        env.events = events;
        env.clipboard = clipboard;
        env.mainThread = mainThread;
        env.defaults = defaults;
        env.injector = injector;
        env.files = files;
        env.notices = std::make_shared<CompanionNotices>(notifier, launcher, fileSystem);
        env.streamers = streamers.factory();
        env.uptime = uptime;
        env.timing.admissionTimeout = std::chrono::milliseconds(150);
        env.timing.restartDelay = std::chrono::milliseconds(40);
        env.timing.releaseDelay = std::chrono::milliseconds(1);
        // Shared: a release still on its way may run after the fixture is gone.
        env.releaseFreedMemory = [count = memoryReleases] { ++*count; };
        return env;
    }

    std::shared_ptr<CompanionServer> makeServer() {
        return CompanionServer::create(environment(), [this](ServerStatus status) {
            std::lock_guard lock(statusMutex_);
            statuses_.push_back(std::move(status));
        });
    }

    // Runs the server, the injector and the fakes' hand-offs until nothing more is
    // queued, and waits for the settings handed to the store.
    void drain() {
        for (int i = 0; i < 4; ++i) {
            server->queue().sync([] {});
            server->filesQueue().sync([] {});
            injector->queue().sync([] {});
        }
        server->settings().flush();
    }

    void startServer(std::string name = "Desk") {
        server = makeServer();
        server->start(secret, std::move(name));
        drain();
    }

    // A connection accepted by the current listener, still pending.
    std::shared_ptr<FakeMessageChannel> connect() {
        auto channel = std::make_shared<FakeMessageChannel>();
        listeners.last()->connect(channel);
        drain();
        return channel;
    }

    // A phone that said hello, with its first displayInfo received when a stream can start.
    std::shared_ptr<FakeMessageChannel> admit(std::string device = "Phone", bool waitForDisplay = true) {
        auto channel = connect();
        channel->deliverJson(MessageKind::hello, Hello{1, std::move(device)});
        drain();
        if (waitForDisplay) {
            EXPECT_TRUE(channel->waitFor(MessageKind::displayInfo));
            drain();
        }
        return channel;
    }

    // Runs `fn` on the server queue and returns its result.
    template <class F>
    auto onQueue(F fn) {
        return server->queue().sync(fn);
    }

    std::vector<ServerStatus> statuses() const {
        std::lock_guard lock(statusMutex_);
        return statuses_;
    }
    std::optional<ServerStatus> lastStatus() const {
        std::lock_guard lock(statusMutex_);
        if (statuses_.empty()) return std::nullopt;
        return statuses_.back();
    }
    void clearStatuses() {
        std::lock_guard lock(statusMutex_);
        statuses_.clear();
    }

private:
    mutable std::mutex statusMutex_;
    std::vector<ServerStatus> statuses_;
};

}  // namespace quorvel::test
