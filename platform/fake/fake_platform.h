#pragma once

// Every fake of the platform in one place, for tests: a test keeps the typed pointers
// to set up answers and read what was recorded, and hands `platform()` to the code
// under test, which sees only the interfaces. A test that wants a service missing, or
// another implementation, resets or replaces the member before it takes the view.
// qrEncoder has no fake: the real encoder is pure computation, so a test that draws a
// code sets it itself; it is null in the view otherwise.

#include <memory>

#include "kit/dispatch/clocks.h"
#include "platform/fake/fake_audio_capture.h"
#include "platform/fake/fake_compression_service.h"
#include "platform/fake/fake_computer_name.h"
#include "platform/fake/fake_display_list.h"
#include "platform/fake/fake_file_system.h"
#include "platform/fake/fake_login_item.h"
#include "platform/fake/fake_network_interfaces.h"
#include "platform/fake/fake_permissions.h"
#include "platform/fake/fake_screen_capture.h"
#include "platform/fake/manual_main_thread.h"
#include "platform/fake/memory_clipboard.h"
#include "platform/fake/memory_secret_store.h"
#include "platform/fake/memory_user_defaults.h"
#include "platform/fake/recording_event_services.h"
#include "platform/fake/recording_file_launcher.h"
#include "platform/fake/recording_notifier.h"
#include "platform/fake/recording_service_advertiser.h"
#include "platform/fake/recording_system_control.h"
#include "platform/platform.h"

namespace quorvel {

struct FakePlatform {
    std::shared_ptr<RecordingEventServices> events = std::make_shared<RecordingEventServices>();
    std::shared_ptr<FakeScreenCapture> screenCapture = std::make_shared<FakeScreenCapture>();
    std::shared_ptr<FakeAudioCapture> audioCapture = std::make_shared<FakeAudioCapture>();
    std::shared_ptr<FakeCompressionService> compression = std::make_shared<FakeCompressionService>();
    std::shared_ptr<FakeFileSystem> fileSystem = std::make_shared<FakeFileSystem>();
    std::shared_ptr<MemoryUserDefaults> defaults = std::make_shared<MemoryUserDefaults>();
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    std::shared_ptr<ManualUptime> uptime = std::make_shared<ManualUptime>();
    std::shared_ptr<ManualHostClock> hostClock = std::make_shared<ManualHostClock>();
    std::shared_ptr<RecordingServiceAdvertiser> advertiser = std::make_shared<RecordingServiceAdvertiser>();
    std::shared_ptr<FakeNetworkInterfaces> interfaces = std::make_shared<FakeNetworkInterfaces>();
    std::shared_ptr<RecordingSystemControl> system = std::make_shared<RecordingSystemControl>();
    std::shared_ptr<MemoryClipboard> clipboard = std::make_shared<MemoryClipboard>();
    std::shared_ptr<ManualMainThread> mainThread = std::make_shared<ManualMainThread>();
    std::shared_ptr<FakePermissions> permissions = std::make_shared<FakePermissions>();
    std::shared_ptr<FakeLoginItem> loginItem = std::make_shared<FakeLoginItem>();
    std::shared_ptr<FakeDisplayList> displays = std::make_shared<FakeDisplayList>();
    std::shared_ptr<FakeComputerName> computerName = std::make_shared<FakeComputerName>();
    std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
    std::shared_ptr<RecordingFileLauncher> fileLauncher = std::make_shared<RecordingFileLauncher>();

    // The bundle the code under test takes; its members share the fakes above.
    Platform platform() const;
};

}  // namespace quorvel
