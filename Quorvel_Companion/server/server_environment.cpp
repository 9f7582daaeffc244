/*
 * Gathers the platform's services into the environment the server runs on. Most pointers are
 * copied across, null or not, while the injector, the file receiver and the streamer factory are
 * made only when the services they are built on exist.
 */
#include "Quorvel_Companion/server/server_environment.h"

#include "Quorvel_Companion/server/screen_streamer_adapter.h"

namespace quorvel {

ServerEnvironment ServerEnvironment::fromPlatform(const Platform& platform,
                                                  MessageListenerFactory listeners) {
    ServerEnvironment env;
    env.listeners = std::move(listeners);
    env.advertiser = platform.advertiser;
    env.interfaces = platform.interfaces;
    env.system = platform.system;
    env.events = platform.events;
    env.clipboard = platform.clipboard;
    env.mainThread = platform.mainThread;
    env.defaults = platform.defaults;
    env.releaseFreedMemory = platform.releaseFreedMemory;
    // The injector and the environment share this one clock, so a platform that brings its own
    // drives both.
    const std::shared_ptr<Uptime> uptime = platform.uptime ? platform.uptime : Uptime::system();
    env.uptime = uptime;
    if (platform.events) {
        env.injector = InputInjector::create(platform.events, uptime);
        env.injector->setCommandKey(InputInjector::commandKeyFrom(platform.defaults.get()));
    }
    if (platform.fileSystem) env.files = std::make_shared<FileReceiver>(platform.fileSystem);
    env.notices =
        std::make_shared<CompanionNotices>(platform.notifier, platform.fileLauncher, platform.fileSystem);
    // Capture without compression, or the reverse, leaves the factory empty; audio capture is
    // passed on even when null.
    if (platform.screenCapture && platform.compression) {
        env.streamers = ScreenStreamerAdapter::factory(
            platform.screenCapture, platform.audioCapture, platform.compression,
            platform.hostClock ? platform.hostClock : HostClock::system());
    }
    return env;
}

}  // namespace quorvel
