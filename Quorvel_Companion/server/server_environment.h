#pragma once

// Everything CompanionServer works with, handed in at construction: main.cpp fills it
// from the Linux platform (fromPlatform), tests with fakes. A null service is one this
// machine does not offer; what needs it does nothing.

#include <cstdint>
#include <functional>
#include <memory>

#include "Quorvel_Companion/files/file_receiver.h"
#include "Quorvel_Companion/input/input_injector.h"
#include "Quorvel_Companion/notices/companion_notices.h"
#include "Quorvel_Companion/server/server_streamer.h"
#include "Quorvel_Companion/server/server_timing.h"
#include "kit/connection/message_listener.h"
#include "kit/dispatch/clocks.h"
#include "kit/wire/quorvel_protocol.h"
#include "platform/platform.h"

namespace quorvel {

struct ServerEnvironment {
    MessageListenerFactory listeners;  // one listener per (re)start
    std::uint16_t port = QuorvelProtocol::defaultPort;
    std::shared_ptr<ServiceAdvertiser> advertiser;  // DNS-SD
    std::shared_ptr<NetworkInterfaces> interfaces;  // local addresses, wake targets
    std::shared_ptr<SystemControl> system;          // lock, sleep, wake the display
    std::shared_ptr<EventServices> events;          // media keys
    std::shared_ptr<Clipboard> clipboard;           // used on the main thread only
    std::shared_ptr<MainThread> mainThread;
    std::shared_ptr<UserDefaults> defaults;  // "displayID"
    std::shared_ptr<InputInjector> injector;
    std::shared_ptr<FileReceiver> files;
    std::shared_ptr<CompanionNotices> notices;  // a received file, an unlock; may be null
    StreamerFactory streamers;
    std::shared_ptr<Uptime> uptime = Uptime::system();
    ServerTiming timing;
    // Called on the task pool after a stream or a file transfer has ended.
    std::function<void()> releaseFreedMemory;

    // The environment of the real program: the platform's services, a new injector,
    // file receiver and notices over them, and screen streamers over its capture and
    // encoder.
    static ServerEnvironment fromPlatform(const Platform& platform, MessageListenerFactory listeners);
};

}  // namespace quorvel
