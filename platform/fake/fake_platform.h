#pragma once

// Every fake of the platform in one place, for tests: a test keeps the typed pointers
// to set up answers and read what was recorded, and hands `platform()` to the code
// under test, which sees only the interfaces. Members that have no fake yet
// (advertiser, interfaces, system, clipboard, mainThread) are null in the view.

#include <memory>

#include "kit/dispatch/clocks.h"
#include "platform/fake/fake_compression_service.h"
#include "platform/fake/fake_file_system.h"
#include "platform/fake/fake_screen_capture.h"
#include "platform/fake/memory_secret_store.h"
#include "platform/fake/memory_user_defaults.h"
#include "platform/fake/recording_event_services.h"
#include "platform/fake/recording_file_launcher.h"
#include "platform/fake/recording_notifier.h"
#include "platform/platform.h"

namespace quorvel {

struct FakePlatform {
    std::shared_ptr<RecordingEventServices> events = std::make_shared<RecordingEventServices>();
    std::shared_ptr<FakeScreenCapture> screenCapture = std::make_shared<FakeScreenCapture>();
    std::shared_ptr<FakeCompressionService> compression = std::make_shared<FakeCompressionService>();
    std::shared_ptr<FakeFileSystem> fileSystem = std::make_shared<FakeFileSystem>();
    std::shared_ptr<MemoryUserDefaults> defaults = std::make_shared<MemoryUserDefaults>();
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    std::shared_ptr<ManualUptime> uptime = std::make_shared<ManualUptime>();
    std::shared_ptr<ManualHostClock> hostClock = std::make_shared<ManualHostClock>();
    std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
    std::shared_ptr<RecordingFileLauncher> fileLauncher = std::make_shared<RecordingFileLauncher>();

    // The bundle the code under test takes; its members share the fakes above.
    Platform platform() const;
};

}  // namespace quorvel
