#pragma once

// The companion's server as the program runs it, for integration tests: a CompanionServer
// over the services makeLinuxPlatform builds (X11 capture and input, x264, PulseAudio,
// Avahi, logind, the settings file), listening on loopback, with kit clients as phones.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Quorvel_Companion/server/companion_server.h"
#include "kit/connection/quorvel_connection.h"
#include "kit/connection/quorvel_listener.h"
#include "kit/wire/video_packet.h"
#include "platform/linux/freedesktop/json_user_defaults.h"
#include "platform/linux/linux_platform.h"
#include "tests/support/connection_recorder.h"

namespace quorvel::test {

// Every status the server reported, in order; waits for the ones a test expects.
class StatusLog {
public:
    CompanionServer::StatusHandler handler() {
        return [this](ServerStatus status) {
            std::lock_guard lock(mutex_);
            statuses_.push_back(std::move(status));
            times_.push_back(std::chrono::steady_clock::now());
            changed_.notify_all();
        };
    }
    // Waits until `done(statuses)` holds; false after `timeout`.
    bool waitUntil(const std::function<bool(const std::vector<ServerStatus>&)>& done,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return done(statuses_); });
    }
    // Waits for the latest status to be of type T.
    template <class T>
    bool waitForLast(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return waitUntil([](const auto& s) { return !s.empty() && std::holds_alternative<T>(s.back()); },
                         timeout);
    }
    std::vector<ServerStatus> all() const {
        std::lock_guard lock(mutex_);
        return statuses_;
    }
    // When each status came, in the same order.
    std::vector<std::chrono::steady_clock::time_point> times() const {
        std::lock_guard lock(mutex_);
        return times_;
    }
    std::string describe() const {
        std::string text;
        for (const ServerStatus& status : all()) {
            if (std::holds_alternative<ServerStarting>(status)) text += "starting; ";
            if (std::holds_alternative<ServerListening>(status)) text += "listening; ";
            if (const auto* c = std::get_if<ServerConnected>(&status))
                text += "connected " + c->device + "; ";
            if (const auto* f = std::get_if<ServerFailed>(&status)) text += "failed: " + f->text + "; ";
        }
        return text;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<ServerStatus> statuses_;
    std::vector<std::chrono::steady_clock::time_point> times_;
};

// Polls `done` until it holds; false after `timeout`.
inline bool eventuallyTrue(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A folder of its own under the test environment's root.
inline std::filesystem::path scratchFolder(const std::string& name) {
    const char* root = std::getenv("QUORVEL_TEST_ROOT");
    auto dir =
        std::filesystem::path(root ? root : "/tmp") / ("server-" + name + "-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    return dir;
}

// A free loopback port below the kernel's range of ephemeral ports. A test that lets go
// of a port and takes it again (a restart, a retry) needs one: a port of that range can
// be taken the moment it is free by any outgoing connection on the machine (other test
// runs make thousands), and its TIME_WAIT then keeps it taken for a minute.
inline std::uint16_t quietPort() {
    int low = 32768, high = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    const int first = std::max(1024, low - 12000), last = low - 1;
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto port = static_cast<std::uint16_t>(first + int(random() % unsigned(last - first + 1)));
        asio::io_context io;
        asio::ip::tcp::acceptor probe(io);
        std::error_code error;
        probe.open(asio::ip::tcp::v4(), error);
        if (!error) probe.bind({asio::ip::make_address("127.0.0.1"), port}, error);
        if (!error) return port;
    }
    return 0;
}

struct RealServerOptions {
    std::filesystem::path defaultsFile;  // the settings file; empty: one in a scratch folder
    std::uint16_t port = 0;              // 0: a free port
    std::string bindAddress = "127.0.0.1";
    // Changes the platform before the environment is made of it (a clipboard, say).
    std::function<void(Platform&)> adjustPlatform;
    // Changes the environment before the server is made (shorter timers, say).
    std::function<void(ServerEnvironment&)> adjustEnvironment;
};

class RealServer {
public:
    explicit RealServer(RealServerOptions options = {}) {
        LinuxPlatformOptions platformOptions;
        if (options.defaultsFile.empty()) options.defaultsFile = scratchFolder("defaults") / "defaults.json";
        platformOptions.defaults = std::make_shared<JsonUserDefaults>(options.defaultsFile);
        platform = makeLinuxPlatform(std::move(platformOptions));
        if (options.adjustPlatform) options.adjustPlatform(platform);

        // The listeners are the program's own; the wrapper only remembers the latest, so
        // the test learns the port it got.
        auto listeners = QuorvelListener::factory(asio::ip::make_address(options.bindAddress));
        auto latest = latest_;
        ServerEnvironment env = ServerEnvironment::fromPlatform(
            platform, [listeners, latest](ByteView secret, std::uint16_t port, SerialQueue& queue) {
                auto listener = listeners(secret, port, queue);
                std::lock_guard lock(latest->mutex);
                latest->listener = std::dynamic_pointer_cast<QuorvelListener>(listener);
                return listener;
            });
        env.port = options.port;
        if (options.adjustEnvironment) options.adjustEnvironment(env);
        server = CompanionServer::create(std::move(env), statuses.handler());
    }

    ~RealServer() {
        std::weak_ptr<CompanionServer> weak = server;
        server.reset();
        // A delayed restart may hold the server for a moment; let it end before the
        // platform's services go.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!weak.expired() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    // Starts listening and tells the server what the model would: permissions, the
    // screens and the wake targets. True once it listens.
    bool start(const Data& secret, const std::string& name) {
        server->start(secret, name);
        updateFromPlatform();
        return statuses.waitForLast<ServerListening>();
    }

    // The status the model sends the server: the permission checks and the screen list.
    void updateFromPlatform() {
        MacStatus status;
        if (platform.permissions) {
            status.canCapture = platform.permissions->hasScreenRecording();
            status.canControl = platform.permissions->hasAccessibility();
        }
        status.allowsUnlock = false;
        status.wakeTargets = server->wakeTargets();
        std::vector<DisplayOption> displays;
        if (platform.displays) {
            const std::uint32_t mainID = platform.displays->mainDisplayID();
            for (const ScreenEntry& screen : platform.displays->screens()) {
                if (screen.number)
                    displays.push_back(DisplayOption{*screen.number, screen.name, *screen.number == mainID});
            }
        }
        status.displays = std::move(displays);
        server->update(std::move(status));
    }

    // The port the current listener has (0 before it is bound).
    std::uint16_t port() const {
        std::lock_guard lock(latest_->mutex);
        return latest_->listener ? latest_->listener->port() : 0;
    }
    asio::ip::tcp::endpoint endpoint() const { return {asio::ip::make_address("127.0.0.1"), port()}; }

    // A phone that holds `secret`, connected to this server (not yet greeted).
    std::unique_ptr<LoopbackClient> phone(const Data& secret) const {
        return std::make_unique<LoopbackClient>(QuorvelConnection::connect(endpoint(), secret));
    }

    template <class F>
    auto onQueue(F fn) {
        return server->queue().sync(fn);
    }

    Platform platform;
    StatusLog statuses;
    std::shared_ptr<CompanionServer> server;

private:
    struct Latest {
        std::mutex mutex;
        std::shared_ptr<QuorvelListener> listener;
    };
    std::shared_ptr<Latest> latest_ = std::make_shared<Latest>();
};

// The messages of `kind` a phone received, in order.
inline std::vector<Data> messagesOf(const ConnectionRecorder& recorder, MessageKind kind) {
    std::vector<Data> out;
    for (const auto& message : recorder.messages())
        if (message.kind == rawValue(kind)) out.push_back(message.data);
    return out;
}

// Waits until the phone has received `n` messages of `kind`.
inline bool waitForKind(ConnectionRecorder& recorder, MessageKind kind, std::size_t n = 1,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return recorder.waitUntil(
        [&](const std::vector<ConnectionRecorder::Event>& events) {
            std::size_t seen = 0;
            for (const auto& e : events) {
                if (const auto* m = std::get_if<QuorvelConnection::Message>(&e))
                    seen += m->kind == rawValue(kind) ? 1 : 0;
            }
            return seen >= n;
        },
        timeout);
}

// The video frames a phone received, decoded.
inline std::vector<VideoPacket> videoPackets(const ConnectionRecorder& recorder) {
    std::vector<VideoPacket> out;
    for (const Data& data : messagesOf(recorder, MessageKind::videoFrame))
        out.push_back(VideoPacket::decode(data));
    return out;
}

// Waits for a keyframe among the phone's video frames; returns the frames from the
// first keyframe on (empty when none came in time).
inline std::vector<VideoPacket> waitForKeyframe(
    ConnectionRecorder& recorder, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto packets = videoPackets(recorder);
        for (std::size_t i = 0; i < packets.size(); ++i) {
            if (packets[i].isKeyframe) return {packets.begin() + std::ptrdiff_t(i), packets.end()};
        }
        if (std::chrono::steady_clock::now() > end) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace quorvel::test
