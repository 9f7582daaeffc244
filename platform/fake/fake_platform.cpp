/*
 * Copies the fakes' pointers into a new Platform, so an answer set on a fake after the call still
 * reaches the code holding the view, while replacing a member of FakePlatform afterwards changes
 * only views taken later.
 */
#include "platform/fake/fake_platform.h"

namespace quorvel {

Platform FakePlatform::platform() const {
    Platform platform;
    platform.events = events;
    platform.screenCapture = screenCapture;
    platform.audioCapture = audioCapture;
    platform.compression = compression;
    platform.fileSystem = fileSystem;
    platform.defaults = defaults;
    platform.secrets = secrets;
    platform.uptime = uptime;
    platform.hostClock = hostClock;
    platform.advertiser = advertiser;
    platform.interfaces = interfaces;
    platform.system = system;
    platform.clipboard = clipboard;
    platform.mainThread = mainThread;
    platform.permissions = permissions;
    platform.loginItem = loginItem;
    platform.displays = displays;
    platform.computerName = computerName;
    platform.notifier = notifier;
    platform.fileLauncher = fileLauncher;
    return platform;
}

}  // namespace quorvel
