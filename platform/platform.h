#pragma once

// Every operating-system service the application uses, gathered in one plain bundle.
// makeLinuxPlatform() (platform/linux) fills it with the real back ends once, at
// start-up; FakePlatform::platform() (platform/fake) fills it with in-memory and recording
// implementations for tests. The logic above takes what it needs from here and never
// names a back end.
//
// A member that is null is a service this machine does not offer; the code that uses
// it goes without (for example no screen capture without a display).

#include <functional>
#include <memory>

#include "kit/pairing/secret_store.h"
#include "platform/audio_capture.h"
#include "platform/clipboard.h"
#include "platform/compression_session.h"
#include "platform/computer_name.h"
#include "platform/desktop_notifier.h"
#include "platform/display_list.h"
#include "platform/event_services.h"
#include "platform/file_launcher.h"
#include "platform/file_system.h"
#include "platform/login_item.h"
#include "platform/main_thread.h"
#include "platform/network_interfaces.h"
#include "platform/permissions.h"
#include "platform/qr_encoder.h"
#include "platform/screen_capture.h"
#include "platform/service_advertiser.h"
#include "platform/system_control.h"
#include "platform/user_defaults.h"

namespace quorvel {

class Uptime;
class HostClock;

struct Platform {
    std::shared_ptr<EventServices> events;            // pointer, keyboard, media keys, lock state
    std::shared_ptr<ScreenCapture> screenCapture;     // displays and their capture
    std::shared_ptr<AudioCapture> audioCapture;       // the sound output
    std::shared_ptr<CompressionService> compression;  // H.264 sessions
    std::shared_ptr<FileSystem> fileSystem;           // Downloads, private temporary folder
    std::shared_ptr<UserDefaults> defaults;           // the small settings store
    std::shared_ptr<SecretStore> secrets;             // the keyring
    std::shared_ptr<Uptime> uptime;                   // monotonic seconds
    std::shared_ptr<HostClock> hostClock;             // monotonic microseconds
    std::shared_ptr<ServiceAdvertiser> advertiser;    // DNS-SD
    std::shared_ptr<NetworkInterfaces> interfaces;    // addresses and hardware addresses
    std::shared_ptr<SystemControl> system;            // lock, sleep, wake the display
    std::shared_ptr<Clipboard> clipboard;             // used on the main thread only
    std::shared_ptr<MainThread> mainThread;           // the main loop (Qt or plain)
    std::shared_ptr<Permissions> permissions;         // screen capture and input access
    std::shared_ptr<LoginItem> loginItem;             // opening at login
    std::shared_ptr<DisplayList> displays;            // the screens and their changes
    std::shared_ptr<ComputerName> computerName;       // the name people know the computer by
    std::shared_ptr<QrEncoder> qrEncoder;             // QR codes of the invite link
    std::shared_ptr<DesktopNotifier> notifier;        // the desktop's notifications
    std::shared_ptr<FileLauncher> fileLauncher;       // opening received files
    // Hands memory the allocator keeps after frees back to the system; empty where there
    // is nothing to do. Any thread; it may take a few milliseconds.
    std::function<void()> releaseFreedMemory;
};

}  // namespace quorvel
