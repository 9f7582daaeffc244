#include "platform/fake/fake_platform.h"

namespace quorvel {

Platform FakePlatform::platform() const {
    Platform platform;
    platform.events = events;
    platform.screenCapture = screenCapture;
    platform.compression = compression;
    platform.fileSystem = fileSystem;
    platform.defaults = defaults;
    platform.secrets = secrets;
    platform.uptime = uptime;
    platform.hostClock = hostClock;
    platform.notifier = notifier;
    platform.fileLauncher = fileLauncher;
    return platform;
}

}  // namespace quorvel
