#include "platform/linux/linux_platform.h"

#include <malloc.h>

#include <exception>
#include <functional>
#include <string_view>
#include <utility>

#include "kit/dispatch/clocks.h"
#include "kit/log/log.h"
#include "platform/linux/freedesktop/avahi_service_advertiser.h"
#include "platform/linux/freedesktop/freedesktop_notifier.h"
#include "platform/linux/freedesktop/json_user_defaults.h"
#include "platform/linux/freedesktop/linux_computer_name.h"
#include "platform/linux/freedesktop/linux_file_system.h"
#include "platform/linux/freedesktop/logind_system_control.h"
#include "platform/linux/freedesktop/secret_service_store.h"
#include "platform/linux/freedesktop/xdg_autostart_login_item.h"
#include "platform/linux/freedesktop/xdg_file_launcher.h"
#include "platform/linux/linux_network_interfaces.h"
#include "platform/linux/pulse/pulse_audio_capture.h"
#include "platform/linux/qrencode/qrencode_encoder.h"
#include "platform/linux/wayland/wayland_backends.h"
#include "platform/linux/x11/x11_display_list.h"
#include "platform/linux/x11/x11_display_wake.h"
#include "platform/linux/x11/x11_event_services.h"
#include "platform/linux/x11/x11_permissions.h"
#include "platform/linux/x11/x11_screen_capture.h"
#include "platform/linux/x264/x264_compression_service.h"

namespace quorvel {
namespace {

constexpr std::string_view kCategory = "platform";

// Runs `make` and returns what it built; a failure (an exception or a null result) is
// logged under `what` and leaves the member null.
template <class Make>
auto build(std::string_view what, Make make) -> decltype(make()) {
    try {
        auto made = make();
        if (!made) log(LogLevel::error, kCategory, std::string(what) + " is not available");
        return made;
    } catch (const std::exception& error) {
        log(LogLevel::error, kCategory, std::string(what) + " is not available: " + error.what());
    } catch (...) {
        log(LogLevel::error, kCategory, std::string(what) + " is not available");
    }
    return nullptr;
}

// --- One function per family of services. A new back end adds its objects in the
// --- function of its family; a new family adds a function and a line in makeLinuxPlatform.

// Settings, files and the keyring: the freedesktop services, there on every desktop.
void addStorage(Platform& platform, std::shared_ptr<UserDefaults> defaults) {
    platform.defaults = defaults ? std::move(defaults) : build("The settings store", [] {
        return std::shared_ptr<UserDefaults>(std::make_shared<JsonUserDefaults>());
    });
    platform.fileSystem = build(
        "The file system", [] { return std::shared_ptr<FileSystem>(std::make_shared<LinuxFileSystem>()); });
    platform.secrets = build(
        "The keyring", [] { return std::shared_ptr<SecretStore>(std::make_shared<SecretServiceStore>()); });
}

void addClocks(Platform& platform) {
    platform.uptime = Uptime::system();
    platform.hostClock = HostClock::system();
    // Free pages inside glibc's heaps (what many small blocks left) go back too.
    platform.releaseFreedMemory = [] { (void)::malloc_trim(0); };
}

// Input and screen capture, which need the session's display server. The event
// services open the display first: when that fails there is no display to capture
// either, and both stay null.
void addX11Services(Platform& platform, const std::string& display) {
    // The permission checks answer "not granted" by themselves when the display is gone.
    platform.permissions = build("The permission checks", [&] {
        return std::shared_ptr<Permissions>(std::make_shared<X11Permissions>(display));
    });
    platform.events = build("Input on the X display",
                            [&] { return std::shared_ptr<EventServices>(X11EventServices::open(display)); });
    if (!platform.events) return;
    platform.displays = build("The screen list of the X display",
                              [&] { return std::shared_ptr<DisplayList>(X11DisplayList::open(display)); });
    platform.screenCapture = build("Screen capture on the X display", [&] {
        return std::shared_ptr<ScreenCapture>(
            std::make_shared<X11ScreenCapture>(display, platform.hostClock));
    });
}

// The same on a Wayland session: one screen-sharing portal session carries the
// capture and (on GNOME and KDE) the input; wlroots compositors take virtual input.
// Needs the settings store (the portal's restore token lives there).
void addWaylandServices(Platform& platform, const std::string& waylandDisplay) {
    const WaylandSession session = WaylandSession::current();
    WaylandBackends backends;
    try {
        backends = makeWaylandBackends(session, platform.defaults, platform.hostClock, waylandDisplay);
    } catch (const std::exception& error) {
        log(LogLevel::error, kCategory,
            std::string("The Wayland back end is not available: ") + error.what());
    }
    platform.permissions = backends.permissions;
    platform.events = backends.events;
    if (!platform.events) log(LogLevel::error, kCategory, "Input on the Wayland session is not available");
    platform.displays = backends.displays;
    platform.screenCapture = backends.screenCapture;
}

void addDisplayServices(Platform& platform, DisplayBackend backend, const std::string& x11Display,
                        const std::string& waylandDisplay) {
    switch (backend) {
        case DisplayBackend::x11:
            addX11Services(platform, x11Display);
            break;
        case DisplayBackend::wayland:
            addWaylandServices(platform, waylandDisplay);
            break;
        case DisplayBackend::none:
            // Nothing can be captured or controlled; the checks say so to the user.
            platform.permissions = build("The permission checks", [] {
                return std::shared_ptr<Permissions>(std::make_shared<X11Permissions>());
            });
            break;
    }
}

// Sound of the session: the PulseAudio API, also served by PipeWire.
void addSound(Platform& platform) {
    platform.audioCapture = build(
        "Sound capture", [] { return std::shared_ptr<AudioCapture>(std::make_shared<PulseAudioCapture>()); });
}

// What wakes the screen of the chosen display server before the session commands ask
// the screen saver: on X the server's own screen saver and DPMS. On Wayland the screen
// belongs to the compositor, not to XWayland, so no X reset is made there; without a
// display there is nothing to wake.
std::function<void()> displayWake(DisplayBackend backend, const std::string& x11Display) {
    if (backend != DisplayBackend::x11) return {};
    return [x11Display] { X11DisplayWake::wake(x11Display); };
}

// The network side: DNS-SD through Avahi, the interface list, logind's commands, which
// wake the display through `wakeDisplayServer`.
void addNetworkAndSession(Platform& platform, std::function<void()> wakeDisplayServer) {
    platform.advertiser = build("DNS-SD advertising", [] {
        return std::shared_ptr<ServiceAdvertiser>(std::make_shared<AvahiServiceAdvertiser>());
    });
    platform.interfaces = build("The network interface list", [] {
        return std::shared_ptr<NetworkInterfaces>(std::make_shared<LinuxNetworkInterfaces>());
    });
    platform.system = build("Session commands", [&] {
        return std::shared_ptr<SystemControl>(
            std::make_shared<LogindSystemControl>(std::move(wakeDisplayServer)));
    });
}

// What the application itself shows and keeps: the login item, the computer's name, the
// QR code of the invite, and the notifications of received files and unlocks.
void addApplicationServices(Platform& platform) {
    platform.loginItem = build("The login item", [] {
        return std::shared_ptr<LoginItem>(std::make_shared<XdgAutostartLoginItem>());
    });
    platform.computerName = build("The computer's name", [] {
        return std::shared_ptr<ComputerName>(std::make_shared<LinuxComputerName>());
    });
    platform.qrEncoder =
        build("QR codes", [] { return std::shared_ptr<QrEncoder>(std::make_shared<QrencodeEncoder>()); });
    platform.notifier = build("Desktop notifications", [] {
        return std::shared_ptr<DesktopNotifier>(std::make_shared<FreedesktopNotifier>(
            "Quorvel Companion", "org.quorvel.Companion", "org.quorvel.Companion"));
    });
    platform.fileLauncher = build("Opening received files", [] {
        return std::shared_ptr<FileLauncher>(std::make_shared<XdgFileLauncher>());
    });
}

void addCompression(Platform& platform) {
    platform.compression = build("H.264 compression", [] {
        return std::shared_ptr<CompressionService>(std::make_shared<X264CompressionService>());
    });
}

}  // namespace

Platform makeLinuxPlatform(LinuxPlatformOptions options) {
    SessionEnvironment session = options.session ? *options.session : SessionEnvironment::current();
    if (!options.x11Display.empty()) session.x11Display = options.x11Display;
    const BackendChoice choice = chooseBackends(session);
    log(LogLevel::info, kCategory, choice.reason);

    Platform platform;
    addStorage(platform, std::move(options.defaults));
    addClocks(platform);
    addDisplayServices(platform, choice.display, session.x11Display, session.waylandDisplay);
    addCompression(platform);
    addSound(platform);
    addNetworkAndSession(platform, displayWake(choice.display, session.x11Display));
    addApplicationServices(platform);
    // The clipboard and the main thread belong to the application's main loop (Qt or a
    // plain one): the application adds them.
    return platform;
}

}  // namespace quorvel
