#include "Quorvel_Companion/companion_app.h"

#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QIcon>
#include <QSystemTrayIcon>
#include <QThread>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "Quorvel_Companion/companion_model.h"
#include "Quorvel_Companion/companion_options.h"
#include "Quorvel_Companion/headless/headless_console.h"
#include "Quorvel_Companion/server/companion_server.h"
#include "Quorvel_Companion/server/server_environment.h"
#include "Quorvel_Companion/ui/menu_view.h"
#include "Quorvel_Companion/ui/tray_controller.h"
#include "kit/connection/quorvel_listener.h"
#include "kit/log/log.h"
#include "kit/pairing/keychain_error.h"
#include "kit/pairing/keychain_item.h"
#include "kit/pairing/pairing_code.h"
#include "kit/wire/quorvel_protocol.h"
#include "kit/wire/utf8.h"
#include "platform/linux/freedesktop/application_bus.h"
#include "platform/linux/freedesktop/instance_lock.h"
#include "platform/linux/freedesktop/journal_log_sink.h"
#include "platform/linux/freedesktop/json_user_defaults.h"
#include "platform/linux/freedesktop/linux_computer_name.h"
#include "platform/linux/freedesktop/secret_service_store.h"
#include "platform/linux/linux_network_interfaces.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/qt/qt_clipboard.h"
#include "platform/linux/qt/qt_main_thread.h"
#include "platform/plain_main_thread.h"

#ifndef QUORVEL_VERSION
// Fallback for a build that defines no version; version() then gives "quorvel-companion 0.1.0".
#define QUORVEL_VERSION "0.1.0"
#endif

namespace quorvel {

namespace {

constexpr std::string_view kCategory = "app";

// Reads the environment only and opens no connection. A variable that is set but empty counts as
// absent: DISPLAY="" with WAYLAND_DISPLAY="wayland-0" gives true, both empty gives false.
bool hasDisplay() {
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (wayland && *wayland);
}

// Whether the settings file exists but holds no JSON object.
bool settingsFileIsDamaged(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    // A file that cannot be opened, as before the first save, is not damaged, so makePlatform
    // leaves it alone.
    if (!in) return false;
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions turned off, a parse error yields a discarded value, for which is_object() is
    // false. An empty file and "[1]" therefore count as damaged, while "{}" does not.
    return !nlohmann::json::parse(text.str(), nullptr, false).is_object();
}

// The Linux services of this machine (display-bound ones stay null without a display),
// with the application's main loop and, where Qt runs, the clipboard.
Platform makePlatform(std::shared_ptr<MainThread> mainThread, bool withClipboard) {
    auto defaults = std::make_shared<JsonUserDefaults>();
    if (settingsFileIsDamaged(defaults->path())) {
        // Writing the store sets the damaged file aside (defaults.json.bad) and puts a
        // fresh one in its place.
        log(LogLevel::error, kCategory,
            "The settings file " + defaults->path().string() + " is damaged; it is kept as " +
                defaults->path().filename().string() + ".bad and replaced with a fresh one");
        // Removing a key serves as the write because it puts no setting into the fresh file.
        // CompanionModel::start reads the absent key as false, so unlocking is off after such a
        // repair.
        defaults->remove(std::string(CompanionModel::allowsUnlockKey));
    }
    LinuxPlatformOptions options;
    options.defaults = defaults;
    Platform platform = makeLinuxPlatform(std::move(options));
    platform.mainThread = std::move(mainThread);
    // The Qt clipboard needs a living QApplication, so only callers that have already created one
    // may pass withClipboard as true.
    if (withClipboard) platform.clipboard = std::make_shared<QtClipboard>();
    return platform;
}

// Each block goes out whole: a log line from another thread comes before or after it.
void printToTerminal(const std::string& text) {
    writeConsoleBlock(text);
}

// `console`: where the notices go that no notification service takes (headless: the
// terminal); null drops them.
ServerFactory makeServerFactory(const Platform& platform, CompanionNotices::Console console = nullptr) {
    ServerEnvironment environment = ServerEnvironment::fromPlatform(platform, QuorvelListener::factory());
    if (environment.notices && console) environment.notices->setConsole(std::move(console));
    return CompanionServer::factory(std::move(environment));
}

void setUpLogging() {
    const char* debug = std::getenv("QUORVEL_DEBUG");
    // Only the exact value "1" turns debug messages on; "true", "0" and an empty value leave them
    // off.
    bool verbose = debug && std::string(debug) == "1";
    if (JournalLogSink::runningUnderJournal()) {
        setLogSink(std::make_shared<JournalLogSink>(verbose));
    } else {
        setLogSink(std::make_shared<StderrLogSink>(verbose));
    }
}

// The record is found by service and account. Both must match what CompanionModel::start uses, or
// the one-shot modes and the running companion would work on different records.
KeychainItem secretItem(std::shared_ptr<SecretStore> store) {
    return KeychainItem(std::move(store), std::string(kLogSubsystem),
                        std::string(CompanionModel::secretAccount));
}

// --print-invite: the link of the stored secret (made and stored first when there is
// none, so that the next start shows the same one). A keyring that is locked or cannot
// be reached may hold the paired phone's secret: nothing is made then.
int printInvite() {
    auto store = std::make_shared<SecretServiceStore>();
    KeychainItem item = secretItem(store);
    KeychainItem::Lookup found = item.lookup();
    if (found.status != SecretStore::success && found.status != SecretStore::itemNotFound) {
        std::cerr << "quorvel-companion: the keyring cannot be read (" << item.describe(found.status)
                  << "); unlock it and try again.\n";
        return 1;
    }
    std::optional<Data> secret;
    if (found.status == SecretStore::success) secret = std::move(found.bytes);
    if (!secret || secret->size() != PairingCode::secretLength) {
        secret = PairingCode::generateSecret();
        try {
            item.write(*secret);
        } catch (const KeychainError& error) {
            std::cerr << "quorvel-companion: cannot store a pairing secret in the keyring ("
                      << error.description() << "); the companion makes a new one each time it starts.\n";
            return 1;
        }
    }
    std::string name = Utf8::valid(LinuxComputerName().localizedName().value_or(""));
    if (name.empty()) name = std::string(CompanionModel::fallbackName);
    LinuxNetworkInterfaces interfaces;
    PairingInvite invite{name, *secret, QuorvelProtocol::defaultPort,
                         CompanionServer::localAddresses(&interfaces)};
    std::cout << invite.url() << "\n";
    return 0;
}

// Handles only the case where no running companion was found to hold the lock; otherwise run sends
// SIGUSR1 instead. There is no server to tell here, so storing the secret is enough for the next
// start to use it.
int resetPairing() {
    auto store = std::make_shared<SecretServiceStore>();
    try {
        secretItem(store).write(PairingCode::generateSecret());
    } catch (const KeychainError& error) {
        std::cerr << "quorvel-companion: cannot store the new pairing secret: " << error.description()
                  << "\n";
        return 1;
    }
    std::cout << "A new pairing secret is stored; every phone must pair again.\n";
    return 0;
}

// Blocks SIGINT, SIGTERM and SIGUSR1 in every thread made from now on; a watcher thread
// takes them with sigwait (watchSignals).
sigset_t blockTerminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    // New threads inherit this mask, so it has to be set before Qt or the server starts any. A
    // blocked signal stays pending until sigwait takes it, so one that arrives before the watcher
    // runs is not lost. Unblocked, the default action of all three would end the process without
    // the orderly teardown.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

// Runs on the watcher thread until the end: SIGUSR1 (sent by `--reset-pairing` while this
// companion runs) asks for a new pairing secret; SIGINT or SIGTERM ends the main loop in
// an orderly way. Both callbacks only hand work to the main thread.
void watchSignals(sigset_t awaited, const std::function<void()>& onReset,
                  const std::function<void()>& onQuit) {
    for (;;) {
        int signal = 0;
        // A nonzero result is an error number and leaves no signal to act on, so the wait starts
        // again.
        if (sigwait(&awaited, &signal) != 0) continue;
        if (signal == SIGUSR1) {
            log(LogLevel::info, kCategory, "Asked for a new pairing secret");
            onReset();
            continue;
        }
        log(LogLevel::info, kCategory, signal == SIGINT ? "Interrupted; quitting" : "Asked to end; quitting");
        // The thread ends after the first request to quit. Later signals stay blocked and pending,
        // so they do not cut the teardown short. The run functions use the same path to release
        // the watcher, by sending it SIGTERM once their loop is over.
        onQuit();
        return;
    }
}

// Called on the watcher thread. The queued call runs quit() on the application's own thread, and
// it waits in the event queue if exec() has not started yet, where a direct quit() would have no
// effect.
void quitQt() {
    QMetaObject::invokeMethod(
        qApp, [] { QApplication::quit(); }, Qt::QueuedConnection);
}

// The closure lives as long as the watcher thread, longer than the model in runConsoleOnQt. A
// strong pointer would keep the model and its server alive past their reset. The pointer is locked
// only inside the queued call, so the model is used, and possibly released, on the main thread.
std::function<void()> resetOnQt(const std::shared_ptr<CompanionModel>& model) {
    return [weak = std::weak_ptr<CompanionModel>(model)] {
        QMetaObject::invokeMethod(
            qApp,
            [weak] {
                if (auto model = weak.lock()) model->resetPairing();
            },
            Qt::QueuedConnection);
    };
}

std::unique_ptr<HeadlessConsole> makeConsole(const std::shared_ptr<CompanionModel>& model,
                                             const Platform& platform, const CompanionOptions& options) {
    bool terminal = ::isatty(STDOUT_FILENO) == 1;
    return std::make_unique<HeadlessConsole>(model, platform.qrEncoder, printToTerminal,
                                             terminal || options.showInvite, terminal);
}

// The console on a running Qt application: with a display, Qt still serves the clipboard
// even where no tray shows the panel.
int runConsoleOnQt(const CompanionOptions& options, sigset_t termination) {
    auto mainThread = std::make_shared<QtMainThread>();
    Platform platform = makePlatform(mainThread, true);
    auto model = CompanionModel::create(platform, makeServerFactory(platform, printToTerminal));
    auto console = makeConsole(model, platform, options);
    std::thread watcher(
        [termination, reset = resetOnQt(model)] { watchSignals(termination, reset, quitQt); });
    int status = QApplication::exec();
    // Orderly end: the console and the model go first; the server closes with its last owner.
    console.reset();
    model.reset();
    pthread_kill(watcher.native_handle(), SIGTERM);
    watcher.join();
    return status;
}

int runHeadless(int argc, char** argv, const CompanionOptions& options, sigset_t termination) {
    if (hasDisplay()) {
        QApplication app(argc, argv);
        QApplication::setApplicationName("Quorvel Companion");
        return runConsoleOnQt(options, termination);
    }
    auto mainThread = std::make_shared<PlainMainThread>();
    Platform platform = makePlatform(mainThread, false);
    std::shared_ptr<CompanionModel> model;
    std::unique_ptr<HeadlessConsole> console;
    mainThread->post([&] {
        model = CompanionModel::create(platform, makeServerFactory(platform, printToTerminal));
        console = makeConsole(model, platform, options);
    });
    std::thread watcher([&, termination] {
        watchSignals(
            termination,
            [&] {
                mainThread->post([&] {
                    if (model) model->resetPairing();
                });
            },
            [&] { mainThread->quit(); });
    });
    mainThread->run();
    // Orderly end: the console and the model go first; the server closes with its last owner.
    console.reset();
    model.reset();
    // The watcher may still wait for a signal: send it one to let it go.
    pthread_kill(watcher.native_handle(), SIGTERM);
    watcher.join();
    return 0;
}

// The panel as an ordinary window, for desktops without a tray: closing it hides it
// (the companion keeps running); the desktop entry shows it again (ApplicationBus).
std::unique_ptr<MenuView> makePanelWindow(const std::shared_ptr<CompanionModel>& model,
                                          const Platform& platform) {
    auto window = std::make_unique<MenuView>(model, platform.qrEncoder, [] { QApplication::quit(); });
    window->setWindowTitle("Quorvel Companion");
    window->setWindowIcon(QIcon::fromTheme("org.quorvel.Companion", QIcon(":/quorvel/app.svg")));
    return window;
}

void showAndRaise(QWidget* window) {
    window->show();
    window->raise();
    window->activateWindow();
}

int runTray(int argc, char** argv, sigset_t termination, bool automatic) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Quorvel Companion");
    QApplication::setDesktopFileName("org.quorvel.Companion");
    QApplication::setQuitOnLastWindowClosed(false);
    // A tray host started with the session may come a moment after us.
    for (int i = 0; i < 50 && !QSystemTrayIcon::isSystemTrayAvailable(); ++i) QThread::msleep(100);
    const bool hasTray = QSystemTrayIcon::isSystemTrayAvailable();
    if (!hasTray && !automatic) {
        std::cerr << "quorvel-companion: this desktop shows no system tray.\n";
        return 1;
    }
    auto mainThread = std::make_shared<QtMainThread>();
    Platform platform = makePlatform(mainThread, true);
    auto model = CompanionModel::create(platform, makeServerFactory(platform));
    std::unique_ptr<TrayController> tray;
    std::unique_ptr<MenuView> window;
    if (hasTray) {
        tray = std::make_unique<TrayController>(model, platform.qrEncoder, [] { QApplication::quit(); });
        tray->show();
    } else {
        log(LogLevel::info, kCategory, "No system tray on this desktop; the panel opens as a window");
        window = makePanelWindow(model, platform);
        showAndRaise(window.get());
    }
    // A second launch (the desktop entry again) asks this one to show its panel.
    auto showPanel = [&tray, &window] {
        if (window) {
            showAndRaise(window.get());
        } else if (tray && !tray->panel()->isVisible()) {
            tray->togglePanel();
        }
    };
    auto bus = ApplicationBus::claim(std::string(kLogSubsystem), [&showPanel] {
        QMetaObject::invokeMethod(qApp, showPanel, Qt::QueuedConnection);
    });
    if (!bus)
        log(LogLevel::info, kCategory, "Not on the session bus: a second launch cannot show this panel");
    std::thread watcher(
        [termination, reset = resetOnQt(model)] { watchSignals(termination, reset, quitQt); });
    int status = QApplication::exec();
    pthread_kill(watcher.native_handle(), SIGTERM);
    watcher.join();
    bus.reset();
    return status;
}

}  // namespace

std::string CompanionApp::usage() {
    return CompanionCommandLine::usage();
}

std::string CompanionApp::version() {
    return std::string("quorvel-companion ") + QUORVEL_VERSION + "\n";
}

// Stops at the first argument it cannot accept, fills the error and returns nothing; an empty list
// gives the automatic mode.
std::optional<CompanionOptions> CompanionApp::parse(const std::vector<std::string>& arguments,
                                                    std::string& error) {
    CompanionOptions options;
    using Mode = CompanionOptions::Mode;
    for (const std::string& argument : arguments) {
        Mode mode = Mode::automatic;
        if (argument == "--headless") {
            mode = Mode::headless;
        } else if (argument == "--show-invite") {
            options.showInvite = true;
            // This is a modifier and not a mode, so it skips the conflict check below and may
            // stand before or after any mode.
            continue;
        } else if (argument == "--print-invite") {
            mode = Mode::printInvite;
        } else if (argument == "--reset-pairing") {
            mode = Mode::resetPairing;
        } else if (argument == "--version") {
            mode = Mode::version;
        } else if (argument == "--help" || argument == "-h") {
            mode = Mode::help;
        } else {
            error = "unknown option \"" + argument + "\"";
            return std::nullopt;
        }
        // Automatic means that no mode was chosen yet. Repeating one is accepted: "--headless
        // --headless" passes, while "--headless --version" fails because the second differs from
        // the first.
        if (options.mode != Mode::automatic && options.mode != mode) {
            error = "choose one of --headless, --print-invite, --reset-pairing, --version and --help";
            return std::nullopt;
        }
        options.mode = mode;
    }
    return options;
}

int CompanionApp::run(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    std::string error;
    std::optional<CompanionOptions> options = parse(arguments, error);
    if (!options) {
        std::cerr << "quorvel-companion: " << error << "\n\n" << usage();
        return 2;
    }
    using Mode = CompanionOptions::Mode;
    if (options->mode == Mode::help) {
        std::cout << usage();
        return 0;
    }
    if (options->mode == Mode::version) {
        std::cout << version();
        return 0;
    }
    setUpLogging();
    if (options->mode == Mode::printInvite) return printInvite();

    bool held = false;
    auto lockPath = InstanceLock::defaultPath();
    auto lock = InstanceLock::acquire(lockPath, &held);
    if (!lock) {
        if (held && options->mode == Mode::resetPairing) {
            // The running companion makes the new secret itself, so that it drops the
            // connected phone and advertises the new fingerprint at once.
            std::optional<pid_t> running = InstanceLock::holder(lockPath);
            if (running && ::kill(*running, SIGUSR1) == 0) {
                std::cout << "Asked the running Quorvel Companion for a new pairing secret; every phone "
                             "must pair again.\n";
                return 0;
            }
            std::cerr << "quorvel-companion: Quorvel Companion is already running for this user and "
                         "cannot be reached; use Reset Pairing in its panel instead.\n";
            return 1;
        }
        if (held && options->mode == Mode::automatic && hasDisplay() &&
            ApplicationBus::activate(std::string(kLogSubsystem))) {
            // The desktop entry launched again: the running companion shows its panel.
            std::cout << "Quorvel Companion is already running; it shows its panel.\n";
            return 0;
        }
        if (held) {
            std::cerr << "quorvel-companion: Quorvel Companion is already running for this user.\n";
            return 1;
        }
        log(LogLevel::error, kCategory,
            "Cannot open the lock file " + lockPath.string() + "; starting anyway");
    }
    if (options->mode == Mode::resetPairing) return resetPairing();

    sigset_t termination = blockTerminationSignals();
    bool headless = options->mode == Mode::headless || !hasDisplay();
    if (headless) return runHeadless(argc, argv, *options, termination);
    return runTray(argc, argv, termination, options->mode == Mode::automatic);
}

}  // namespace quorvel
