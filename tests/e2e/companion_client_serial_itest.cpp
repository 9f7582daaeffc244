// The companion program and the `quorvel` client together, as a user runs them: the
// companion headless on a "computer" and the client on a "phone", two network
// namespaces on one bridge (tests/support/network_lab.h), with real discovery, the real
// keyring, the test environment's X server and a logind stand-in. These tests change
// what the X server shares (focus, pointer, monitors, clipboard), so they run alone.

#include <gtest/gtest.h>

#include <QImage>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "kit/pairing/pairing_code.h"
#include "kit/pairing/pairing_invite.h"
#include "tests/support/child_process.h"
#include "tests/support/network_lab.h"
#include "tests/support/services.h"
// X last: its macros break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include "tests/support/x11_test_window.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using test::CommandResult;
using test::LabProcess;
using test::NetworkLab;
using Host = NetworkLab::Host;
using nlohmann::json;

const std::string kCompanion = std::string(QUORVEL_BINARY_DIR) + "/Quorvel_Companion/quorvel-companion";
const std::string kClient = std::string(QUORVEL_BINARY_DIR) + "/tools/quorvel/quorvel";

// The first JSON document in a command's output (progress lines may precede it).
json jsonOf(const std::string& output) {
    auto start = output.find_first_of("[{");
    if (start == std::string::npos) return json();
    return json::parse(output.substr(start), nullptr, false);
}

std::string sha256(const std::filesystem::path& file) {
    auto r = test::runCommand({"sha256sum", file.string()}, 120s);
    // sha256sum prints 64 hex digits and then the file name; cutting there lets files with
    // different names be compared.
    return r.output.substr(0, 64);
}

// Decodes UTF-8 so that expected text can be compared with key presses one character at a time.
// The input must be valid UTF-8, as continuation bytes are neither checked nor bounded.
std::u32string utf32(const std::string& text) {
    std::u32string out;
    for (std::size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length, and the mask on the next line keeps its payload bits.
        // For "✓" (E2 9C 93) the length is 3 and the mask 0x3F >> 2 = 0x0F, leaving 2; adding six
        // bits from each following byte gives 0x9C and then 0x2713.
        int length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t cp = length == 1 ? c : c & (0x3F >> (length - 1));
        for (int k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        out += cp;
        i += length;
    }
    return out;
}

// What a test window saw: typed characters (no Control held) and Control shortcuts.
struct Keyboard {
    // Return and Tab are left out here and appear only in `keysyms`.
    std::u32string text;
    // Written as "ctrl+" and the keysym's name, such as "ctrl+a".
    std::vector<std::string> shortcuts;
    // Includes modifiers and Return, in order of arrival; a keysym without a name is stored as
    // "?".
    std::vector<std::string> keysyms;  // every press, by keysym name
};

// Gives each test a fresh lab, empty homes and its own X connection. The usual order is
// `startCompanion()`, which fills `code` and `link`, then `pair()`, which uses `link`, then
// `client()` commands whose effect is checked on the computer's side. Helpers that assert return
// void, as GoogleTest requires, so callers wrap them in ASSERT_NO_FATAL_FAILURE to stop when one
// fails.
class EndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        QUORVEL_REQUIRE_SERVICE(std::getenv("DISPLAY") != nullptr, "an X display");
        std::string whyNot;
        lab = NetworkLab::create(whyNot);
        QUORVEL_REQUIRE_SERVICE(lab != nullptr, whyNot);
        display = XOpenDisplay(nullptr);
        QUORVEL_REQUIRE_SERVICE(display != nullptr, "an X display that opens");
        // Each phone has a home of its own, so pairing one leaves the other a stranger.
        for (const char* dir : {"companion", "companion/run", "phone1", "phone2"})
            std::filesystem::create_directories(lab->root() / dir);
        // The XDG rules want a runtime folder that only its owner can enter.
        std::filesystem::permissions(lab->root() / "companion/run", std::filesystem::perms::owner_all);
    }
    void TearDown() override {
        // The output has to be printed before the reset below discards the process object that
        // holds it.
        if (HasFailure() && companion)
            std::cerr << "--- companion output ---\n" << companion->output() << "\n";
        // The companion runs on the lab's network and buses and logs into its folder, so it must
        // end before the lab does. `display` is null when SetUp stopped early.
        companion.reset();
        if (display) XCloseDisplay(display);
        lab.reset();
    }

    std::filesystem::path companionHome() const { return lab->root() / "companion"; }
    std::filesystem::path downloads() const { return companionHome() / "Downloads"; }
    std::filesystem::path settingsFile() const { return companionHome() / ".config/quorvel/defaults.json"; }

    // Points the home, every XDG folder and both buses into the lab, so the companion starts
    // without the user's own settings or secrets. Only the X display and the sound server come
    // from the surrounding test environment.
    std::vector<std::string> companionEnv() const {
        std::vector<std::string> env = {"HOME=" + companionHome().string(),
                                        "XDG_CONFIG_HOME=" + (companionHome() / ".config").string(),
                                        "XDG_CACHE_HOME=" + (companionHome() / ".cache").string(),
                                        "XDG_DATA_HOME=" + (companionHome() / ".local/share").string(),
                                        "XDG_RUNTIME_DIR=" + (companionHome() / "run").string(),
                                        "DISPLAY=" + std::string(std::getenv("DISPLAY")),
                                        "DBUS_SESSION_BUS_ADDRESS=" + lab->sessionBus(),
                                        "DBUS_SYSTEM_BUS_ADDRESS=" + lab->systemBusOf(Host::computer),
                                        std::string("XDG_SESSION_ID=") + NetworkLab::logindSession};
        // The test environment's PulseAudio, whose socket lives in its runtime folder.
        if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) {
            // XDG_RUNTIME_DIR was replaced above, so a PulseAudio client would look for its socket
            // in the wrong folder; the address is therefore passed explicitly, and only if the
            // socket exists.
            auto socket = std::filesystem::path(runtime) / "pulse/native";
            if (std::filesystem::exists(socket)) env.push_back("PULSE_SERVER=unix:" + socket.string());
        }
        return env;
    }

    // Starts the companion headless and waits until it prints its link and is listening.
    void startCompanion() {
        // A restart uses the same home, so the previous instance has to be gone before the next
        // one starts.
        companion.reset();
        // Every start logs to a file of its own (companion-0.log, companion-1.log), so the
        // searches below cannot find the code or link of an earlier run.
        std::size_t attempt = starts++;
        companion = std::make_unique<LabProcess>(
            lab->companionCommand(companionEnv(), {kCompanion, "--headless", "--show-invite"}),
            lab->root() / ("companion-" + std::to_string(attempt) + ".log"));
        ASSERT_TRUE(companion->started());
        auto code = companion->waitFor("enter this code: ([0-9A-Z-]{32})", 20s);
        ASSERT_TRUE(code) << companion->output();
        // The local `code` is the regex match and hides the member, hence `this->`.
        this->code = (*code)[1];
        auto url = companion->waitFor("Link: (quorvel://[^\\s]+)", 5s);
        ASSERT_TRUE(url) << companion->output();
        link = (*url)[1];
        // Searches from offset 0, because the status line may already have been printed while the
        // code and link were being read.
        ASSERT_TRUE(waitForListening(0, 20s)) << companion->output();
    }
    // A notification service on the computer's session bus: python3-dbusmock's
    // notification_daemon, which logs every notification it is given into `log`.
    void startNotificationService(const std::filesystem::path& log,
                                  std::unique_ptr<test::BackgroundProcess>& daemon) {
        daemon = std::make_unique<test::BackgroundProcess>(std::vector<std::string>{
            "env", "DBUS_SESSION_BUS_ADDRESS=" + lab->sessionBus(), "/usr/bin/python3", "-m", "dbusmock",
            "--template", "notification_daemon", "--logfile", log.string()});
        ASSERT_TRUE(daemon->started());
        // busctl succeeds only when the name is on the bus, so this tells a service that is ready
        // from a process that has merely started.
        const auto owned = [&] {
            return test::runCommand({"env", "DBUS_SESSION_BUS_ADDRESS=" + lab->sessionBus(), "busctl",
                                     "--user", "status", "org.freedesktop.Notifications"},
                                    5s)
                       .exitCode == 0;
        };
        for (int i = 0; i < 100 && !owned(); ++i) std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(owned()) << "the notification stand-in took no name";
    }
    // The stand-in's log once it holds `text` (or after 5 s).
    static std::string waitForNotification(const std::filesystem::path& log, const std::string& text) {
        std::string shown;
        for (int i = 0; i < 100 && shown.find(text) == std::string::npos; ++i) {
            std::this_thread::sleep_for(50ms);
            std::ifstream in(log);
            shown.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return shown;
    }
    // `from` is an offset into the companion's output. Pass the `outputSize()` taken before an
    // event to wait for a new return to listening; 0 also accepts the line printed at startup.
    bool waitForListening(std::size_t from, std::chrono::milliseconds timeout) {
        return companion->waitFor("Status: Waiting for your iPhone", timeout, from).has_value();
    }

    // The two phones share a network namespace, buses and runtime folder; only their home folders
    // differ, and with them what each has stored.
    std::vector<std::string> phoneEnv(int phone) const {
        auto home = lab->root() / ("phone" + std::to_string(phone));
        return {"HOME=" + home.string(),
                "XDG_CONFIG_HOME=" + (home / ".config").string(),
                "XDG_CACHE_HOME=" + (home / ".cache").string(),
                "XDG_RUNTIME_DIR=" + (lab->root() / "run").string(),
                "DBUS_SESSION_BUS_ADDRESS=" + lab->sessionBus(),
                "DBUS_SYSTEM_BUS_ADDRESS=" + lab->systemBusOf(Host::phone)};
    }
    std::vector<std::string> clientCommand(const std::vector<std::string>& args, int phone = 1) const {
        std::vector<std::string> argv = {kClient};
        argv.insert(argv.end(), args.begin(), args.end());
        return lab->userCommand(Host::phone, phoneEnv(phone), argv);
    }
    // `input` is what the user would type to the client, such as the password for `unlock`.
    CommandResult client(const std::vector<std::string>& args, std::chrono::milliseconds timeout = 30s,
                         const std::string& input = {}, int phone = 1) const {
        return test::runCommand(clientCommand(args, phone), timeout, input);
    }
    // Uses the `link` member, so `startCompanion()` must have run. After a reset made while the
    // companion is running, the test has to store the new link first.
    void pair(int phone = 1) {
        auto r = client({"pair", link}, 30s, {}, phone);
        ASSERT_EQ(r.exitCode, 0) << r.output;
        ASSERT_NE(r.output.find("Paired with " + lab->computerName()), std::string::npos) << r.output;
    }
    // Accepts the status either as the document itself or under a "status" key. It returns a
    // value, so it can only EXPECT; a failed command is recorded and the test goes on.
    json status(int phone = 1) {
        auto r = client({"status", "--json"}, 30s, {}, phone);
        EXPECT_EQ(r.exitCode, 0) << r.output;
        json all = jsonOf(r.output);
        return all.is_object() && all.contains("status") ? all["status"] : all;
    }

    // A top-level window of the test with the keyboard focus, filled with `pixel`.
    std::unique_ptr<test::FocusedWindow> window(int x, int y, unsigned width, unsigned height,
                                                unsigned long pixel = 0x202020) {
        auto w = std::make_unique<test::FocusedWindow>(display, x, y, width, height,
                                                       KeyPressMask | KeyReleaseMask | ButtonPressMask);
        // Changing the background attribute repaints nothing; the clear below paints it, and the
        // sync waits until the server has done so.
        XSetWindowBackground(display, w->window(), pixel);
        XClearWindow(display, w->window());
        XSync(display, False);
        return w;
    }

    // Runs `action` on another thread while this one reads the key presses of `target`,
    // through the keyboard mapping of the moment (spare key codes are rebound as text goes).
    Keyboard keysDuring(Window target, const std::function<void()>& action,
                        const std::function<void(const std::string&)>& onPress = nullptr) {
        Keyboard seen;
        std::atomic<bool> done{false};
        std::thread worker([&] {
            action();
            done = true;
        });
        // The end time starts at infinity and is set once, when the action is first seen to be
        // done. The loop then reads for another 500 ms, because key events can arrive after the
        // client has exited; later events don't extend that time.
        auto quietUntil = std::chrono::steady_clock::time_point::max();
        while (std::chrono::steady_clock::now() < quietUntil) {
            if (done && quietUntil == std::chrono::steady_clock::time_point::max())
                quietUntil = std::chrono::steady_clock::now() + 500ms;
            while (XPending(display)) {
                XEvent e;
                XNextEvent(display, &e);
                // Handled in the order of the event queue: the same key code can stand for another
                // character after a rebind, so a press must be read with the mapping that preceded
                // it.
                if (e.type == MappingNotify) {
                    XRefreshKeyboardMapping(&e.xmapping);
                } else if (e.type == KeyPress && e.xkey.window == target) {
                    KeySym sym = test::pressedKeysym(display, e.xkey);
                    const char* name = XKeysymToString(sym);
                    seen.keysyms.push_back(name ? name : "?");
                    if (onPress) onPress(seen.keysyms.back());
                    // An event's state is that from just before it, so a Control key's own press
                    // normally comes without the mask. The name check also leaves out a second
                    // Control key pressed while the first is held.
                    if (e.xkey.state & ControlMask) {
                        if (name && std::string(name).rfind("Control", 0) != 0)
                            seen.shortcuts.push_back(std::string("ctrl+") + name);
                    } else if (char32_t c = test::pressedCharacter(display, e.xkey)) {
                        // These two have control characters of their own, which would otherwise
                        // end up in the typed text.
                        if (sym != XK_Return && sym != XK_Tab) seen.text += c;
                    }
                }
            }
            std::this_thread::sleep_for(2ms);
        }
        // The action holds references to the caller's variables, so it must have finished before
        // this returns. After the join, the caller can read what it wrote.
        worker.join();
        return seen;
    }

    // Replaces the whole file, so any setting missing from `settings` is dropped.
    void writeSettings(const json& settings) {
        std::filesystem::create_directories(settingsFile().parent_path());
        std::ofstream(settingsFile()) << settings.dump();
    }

    // Declared before `companion`, so that even without TearDown the process would be destroyed
    // ahead of the lab it runs in.
    std::unique_ptr<NetworkLab> lab;
    Display* display = nullptr;
    std::unique_ptr<LabProcess> companion;
    std::size_t starts = 0;
    // As printed by the latest `startCompanion()`, which overwrites them; a test that compares
    // codes across a restart has to copy the old one first.
    std::string code, link;
};

// Two RandR monitors side by side, defined on a connection kept open for the test.
class TwoMonitors {
public:
    explicit TwoMonitors(Display* display) : display_(display) {
        Window root = DefaultRootWindow(display);
        int x = 0;
        for (const char* name : {"QVE2E-LEFT", "QVE2E-RIGHT"}) {
            // Zeroed, so no outputs are attached: the monitors are mere regions of the screen, at
            // x = 0 and x = 1920.
            XRRMonitorInfo info{};
            info.name = XInternAtom(display, name, False);
            info.primary = x == 0;
            info.x = x;
            info.y = 0;
            info.width = 1920;
            info.height = 1080;
            // In millimetres: 1920 pixels over 510 mm is about 96 dots per inch.
            info.mwidth = 510;
            info.mheight = 290;
            XRRSetMonitor(display, root, &info);
            names_.push_back(info.name);
            x += 1920;
        }
        XSync(display, False);
    }
    ~TwoMonitors() {
        // Monitors belong to the X server and would outlive the test, changing the display list
        // for later ones.
        for (Atom name : names_) XRRDeleteMonitor(display_, DefaultRootWindow(display_), name);
        XSync(display_, False);
    }

private:
    Display* display_;
    std::vector<Atom> names_;
};

// 1. First start, discovery, pairing by the printed link, status and a screenshot.
TEST_F(EndToEndTest, FirstStartPairsByTheLinkAndTheScreenshotMatchesTheScreen) {
    std::vector<std::string> lookup = {"env",         "DBUS_SESSION_BUS_ADDRESS=" + lab->sessionBus(),
                                       "secret-tool", "lookup",
                                       "service",     "org.quorvel.Companion",
                                       "account",     "pairing-secret"};
    // Nothing stored yet, which makes this a true first start; secret-tool prints nothing when it
    // finds no match. The same lookup after the start must find a secret.
    EXPECT_TRUE(test::runCommand(lookup, 10s).output.empty());
    // Something to recognise on the screen: four coloured quarters of a window at the origin.
    auto picture = window(0, 0, 800, 600, 0xFF0000);
    GC gc = XCreateGC(display, picture->window(), 0, nullptr);
    const unsigned long colours[] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
    for (int i = 0; i < 4; ++i) {
        XSetForeground(display, gc, colours[i]);
        // i = 0 to 3 gives the corners (0,0), (400,0), (0,300) and (400,300): red, green, blue and
        // white.
        XFillRectangle(display, picture->window(), gc, (i % 2) * 400, (i / 2) * 300, 400, 300);
    }
    XFreeGC(display, gc);
    // Waits for the server to paint, so the companion cannot capture a half-drawn picture.
    XSync(display, False);

    ASSERT_NO_FATAL_FAILURE(startCompanion());
    EXPECT_FALSE(test::runCommand(lookup, 10s).output.empty()) << "no secret in the keyring";
    auto invite = PairingInvite::fromUrl(link);
    ASSERT_TRUE(invite) << link;
    EXPECT_EQ(invite->name, lab->computerName());
    EXPECT_NE(link.find(lab->addressOf(Host::computer)), std::string::npos) << link;

    // Discovery across the link, before and after pairing.
    auto found = [&] {
        auto r = client({"discover", "--timeout", "4", "--json"}, 20s);
        for (const auto& d : jsonOf(r.output))
            if (d.value("name", "") == lab->computerName()) return d;
        ADD_FAILURE() << "not discovered: " << r.output;
        return json();
    };
    // The default is the wrong answer on purpose, so a missing field fails just as a wrong one
    // does. The checks below follow the same pattern.
    EXPECT_EQ(found().value("paired", true), false);
    ASSERT_NO_FATAL_FAILURE(pair());
    json discovered = found();
    EXPECT_EQ(discovered.value("paired", false), true) << discovered.dump();
    EXPECT_NE(discovered.dump().find(lab->addressOf(Host::computer)), std::string::npos) << discovered.dump();

    json s = status();
    EXPECT_EQ(s.value("canCapture", false), true) << s.dump();
    EXPECT_EQ(s.value("canControl", false), true) << s.dump();
    ASSERT_TRUE(s.contains("displays") && !s["displays"].empty()) << s.dump();
    EXPECT_TRUE(s.contains("selectedDisplayID")) << s.dump();
    EXPECT_FALSE(s["wakeTargets"].empty()) << "the computer's wired interface is a wake target: " << s.dump();

    auto shot = lab->root() / "phone1/shot.png";
    auto r = client({"screenshot", shot.string(), "--keyframe-timeout", "10"}, 40s);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    QImage image(QString::fromStdString(shot.string()));
    ASSERT_FALSE(image.isNull());
    image = image.convertToFormat(QImage::Format_RGB32);
    // One display, the whole screen; the stream may be scaled down from it.
    const int screenWidth = DisplayWidth(display, DefaultScreen(display));
    const int screenHeight = DisplayHeight(display, DefaultScreen(display));
    XImage* screen = XGetImage(display, DefaultRootWindow(display), 0, 0, static_cast<unsigned>(screenWidth),
                               static_cast<unsigned>(screenHeight), AllPlanes, ZPixmap);
    ASSERT_NE(screen, nullptr);
    // These factors turn screen coordinates into picture coordinates. A 2560 wide screen in a 1280
    // wide picture gives 0.5, so x = 600 is read at 300.
    const double scaleX = double(image.width()) / screenWidth, scaleY = double(image.height()) / screenHeight;
    EXPECT_NEAR(scaleX, scaleY, 0.01) << "the picture keeps the screen's aspect";
    double difference = 0;
    int samples = 0;
    // A grid with a 24 pixel step is enough for a mean and far quicker than every pixel. A
    // 1920x1080 screen gives 80 x 45 = 3600 points, or 10800 channel samples.
    for (int y = 8; y < screenHeight; y += 24) {
        for (int x = 8; x < screenWidth; x += 24) {
            // The shifts below rely on a true-colour screen whose pixels are laid out as 0xRRGGBB.
            unsigned long want = XGetPixel(screen, x, y);
            // Clamped to the last column and row, so a scaled coordinate cannot fall outside the
            // picture.
            QRgb got = image.pixel(std::min(image.width() - 1, int(x * scaleX)),
                                   std::min(image.height() - 1, int(y * scaleY)));
            difference += std::abs(int((want >> 16) & 0xFF) - qRed(got)) +
                          std::abs(int((want >> 8) & 0xFF) - qGreen(got)) +
                          std::abs(int(want & 0xFF) - qBlue(got));
            samples += 3;
        }
    }
    XDestroyImage(screen);
    // Video coding is lossy, so the pictures are compared by their mean and not for equality.
    EXPECT_LT(difference / samples, 12.0) << "mean difference per channel, over " << samples << " samples";
    // The mean over the whole screen could hide a small area with wrong colours, so the centre of
    // each quarter is checked as well, far from the edges where coding blends neighbours.
    for (auto [x, y, colour] : {std::tuple{200, 150, 0xFF0000u},
                                {600, 150, 0x00FF00u},
                                {200, 450, 0x0000FFu},
                                {600, 450, 0xFFFFFFu}}) {
        QRgb got = image.pixel(int(x * scaleX), int(y * scaleY));
        EXPECT_NEAR(qRed(got), int(colour >> 16), 24) << x << "," << y;
        EXPECT_NEAR(qGreen(got), int((colour >> 8) & 0xFF), 24) << x << "," << y;
        EXPECT_NEAR(qBlue(got), int(colour & 0xFF), 24) << x << "," << y;
    }
}

// 2. Typed text and shortcuts reach a window exactly.
// The typed code alone: the phone browses the network and pairs with the companion
// whose advertised fingerprint is the code's.
TEST_F(EndToEndTest, PairingByTheTypedCodeAloneFindsTheCompanion) {
    ASSERT_NO_FATAL_FAILURE(startCompanion());
    // Unlike `pair()`, this passes no address, and it gets twice the time because the network has
    // to be browsed first.
    auto r = client({"pair", "--code", code}, 60s);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("Paired with " + lab->computerName()), std::string::npos) << r.output;
    EXPECT_EQ(status().value("canCapture", false), true) << "a paired command reaches it";
}

TEST_F(EndToEndTest, TypedTextAndShortcutsArriveExactly) {
    ASSERT_NO_FATAL_FAILURE(startCompanion());
    ASSERT_NO_FATAL_FAILURE(pair());
    // Opened just before typing, since keys go to whichever window has the focus.
    auto target = window(100, 100, 400, 300);
    Keyboard seen = keysDuring(target->window(), [&] {
        // Mixes accented, symbol and Japanese characters, which no single ordinary layout holds,
        // so spare key codes have to be rebound along the way.
        auto typed = client({"type", "Grüße ✓ 東京"});
        EXPECT_EQ(typed.exitCode, 0) << typed.output;
        for (const char* key : {"cmd+a", "cmd+c"}) {
            auto r = client({"key", key});
            EXPECT_EQ(r.exitCode, 0) << r.output;
        }
    });
    EXPECT_EQ(seen.text, utf32("Grüße ✓ 東京"));
    // The client's cmd arrives as Control on this computer.
    EXPECT_EQ(seen.shortcuts, (std::vector<std::string>{"ctrl+a", "ctrl+c"}));
}

// 2b. After choosing the second of two monitors, a move lands on it.
TEST_F(EndToEndTest, AMoveLandsOnTheChosenSecondMonitor) {
    // Created before the companion starts, so both monitors are there from its first look at the
    // screen.
    TwoMonitors monitors(display);
    ASSERT_NO_FATAL_FAILURE(startCompanion());
    ASSERT_NO_FATAL_FAILURE(pair());
    json s = status();
    std::string right;
    // The id is taken from the status by monitor name, because the companion assigns it and the
    // test cannot know it in advance.
    for (const auto& d : s["displays"])
        if (d.value("name", "") == "QVE2E-RIGHT") right = std::to_string(d.value("id", 0));
    ASSERT_FALSE(right.empty()) << "the right monitor is not listed: " << s.dump();
    auto chosen = client({"select-display", right});
    ASSERT_EQ(chosen.exitCode, 0) << chosen.output;
    // Returns the position in root coordinates, which span both monitors. The query is a round
    // trip, so it reads the server's present state.
    auto pointer = [&] {
        Window root, child;
        int x = 0, y = 0, wx, wy;
        unsigned mask;
        XQueryPointer(display, DefaultRootWindow(display), &root, &child, &x, &y, &wx, &wy, &mask);
        return std::pair{x, y};
    };
    // Each `move` is a session of its own: hello, the picture's displayInfo, then the
    // event, as a user runs it.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        // Parks the pointer on the left monitor, so the second attempt cannot pass on the position
        // left by the first. That attempt also shows that the choice holds across sessions.
        XWarpPointer(display, None, DefaultRootWindow(display), 0, 0, 0, 0, 10, 10);
        XSync(display, False);
        auto moved = client({"move", "0.25", "0.75"});
        ASSERT_EQ(moved.exitCode, 0) << moved.output;
        auto [x, y] = pointer();
        // A quarter of 1920 is 480, counted from the right monitor's left edge at 1920, which
        // gives 2400. Vertically, 0.75 x 1080 = 810.
        EXPECT_NEAR(x, 1920 + 480, 1) << "move " << attempt << " landed at " << x << "," << y;
        EXPECT_NEAR(y, 810, 1) << "move " << attempt << " landed at " << x << "," << y;
    }
}

// 3. Files arrive whole, with their names, and a taken name gets " 2".
TEST_F(EndToEndTest, FilesArriveWholeAndATakenNameGetsANumber) {
    const auto notifications = lab->root() / "notifications.log";
    std::unique_ptr<test::BackgroundProcess> daemon;
    // Started before the companion, so there is a service to take the very first notification.
    ASSERT_NO_FATAL_FAILURE(startNotificationService(notifications, daemon));
    ASSERT_NO_FATAL_FAILURE(startCompanion());
    ASSERT_NO_FATAL_FAILURE(pair());
    auto outbox = lab->root() / "phone1/outbox";
    std::filesystem::create_directories(outbox);
    // Creates an empty file: a transfer with no data must still produce a file.
    std::ofstream(outbox / "empty.txt");
    {
        std::ofstream one(outbox / "one.bin", std::ios::binary);
        std::string block(1024, '\0');
        for (int i = 0; i < 1024; ++i) {
            // Neighbouring blocks start with different bytes (block 0 with 0, block 1 with 31), so
            // swapping or losing one changes the hash, which a file of zeros would not show.
            for (int k = 0; k < 1024; ++k) block[k] = char((i * 31 + k * 7) & 0xFF);
            one << block;
        }
    }
    // 300 MiB, sparse apart from a few marked blocks: fast to make and to hash.
    {
        std::ofstream big(outbox / "big.iso", std::ios::binary);
        // Each mark holds its own offset, such as "quorvel 80740352" at 77 MiB, so data written to
        // the wrong place changes the hash.
        for (std::uint64_t at : {0ull, 77ull << 20, 299ull << 20}) {
            big.seekp(static_cast<std::streamoff>(at));
            big << "quorvel " << at;
        }
        // Closed first so that buffered marks are on disk before the file is extended to its full
        // size.
        big.close();
        std::filesystem::resize_file(outbox / "big.iso", 300ull << 20);
    }
    auto r = client({"send", (outbox / "empty.txt").string(), (outbox / "one.bin").string(),
                     (outbox / "big.iso").string(), "--json"},
                    180s);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    json sent = jsonOf(r.output);
    ASSERT_EQ(sent.size(), 3u) << r.output;
    for (const char* name : {"empty.txt", "one.bin", "big.iso"}) {
        ASSERT_TRUE(std::filesystem::exists(downloads() / name)) << name << "\n" << r.output;
        EXPECT_EQ(sha256(downloads() / name), sha256(outbox / name)) << name;
    }
    auto again = client({"send", (outbox / "one.bin").string(), "--json"}, 60s);
    ASSERT_EQ(again.exitCode, 0) << again.output;
    // The number goes before the extension, and the client is told the name that was really used.
    EXPECT_EQ(jsonOf(again.output)[0].value("savedName", ""), "one 2.bin") << again.output;
    EXPECT_EQ(sha256(downloads() / "one 2.bin"), sha256(outbox / "one.bin"));
    // Each saved file was announced on the computer, under the name it got, with its
    // actions; the service took them, so the console has no such line.
    const std::string shown = waitForNotification(notifications, "Received one 2.bin");
    for (const char* name : {"empty.txt", "one.bin", "big.iso", "one 2.bin"})
        EXPECT_NE(shown.find(std::string("\"Received ") + name + "\""), std::string::npos) << name << "\n"
                                                                                           << shown;
    EXPECT_NE(shown.find("[\"open\", \"Open\", \"show\", \"Show in Folder\"]"), std::string::npos) << shown;
    EXPECT_EQ(companion->output().find("Received one.bin (in Downloads)"), std::string::npos);
    // Nothing partial is left behind.
    std::size_t left = 0;
    // With an error code, a folder that doesn't exist counts as empty and doesn't throw.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(companionHome() / ".cache/quorvel", error)) {
        (void)entry;
        ++left;
    }
    EXPECT_EQ(left, 0u);
}

// 4. Clipboard both ways (text and PNG), lock through logind, media keys to X.
TEST_F(EndToEndTest, ClipboardBothWaysLockAndMediaKeys) {
    QUORVEL_REQUIRE_SERVICE(test::runCommand({"sh", "-c", "command -v xclip"}, 5s).exitCode == 0, "xclip");
    ASSERT_NO_FATAL_FAILURE(startCompanion());
    ASSERT_NO_FATAL_FAILURE(pair());

    auto set = client({"clipboard", "set", "from the phone ✓"});
    EXPECT_EQ(set.exitCode, 0) << set.output;
    // Read with a separate X client, so the text must really be on the X clipboard and not just
    // held by the companion. The exact comparison also catches an added line break.
    auto onComputer = test::runCommand({"xclip", "-o", "-selection", "clipboard"}, 10s);
    EXPECT_EQ(onComputer.output, "from the phone ✓");

    {
        // xclip serves the selection until it is replaced.
        test::LabProcess serve(
            {"sh", "-c", "printf 'from the computer' | xclip -i -selection clipboard -quiet"},
            lab->root() / "xclip-text.log");
        // Gives xclip time to take over the selection; asked too early, the client could still get
        // the phone's own text back. The block's end stops xclip.
        std::this_thread::sleep_for(300ms);
        auto got = client({"clipboard", "get", "--json"});
        EXPECT_EQ(got.exitCode, 0) << got.output;
        EXPECT_EQ(jsonOf(got.output).value("text", ""), "from the computer") << got.output;
    }

    QImage pattern(64, 48, QImage::Format_RGB32);
    // Colours vary along both axes, so a shifted, flipped or cropped copy differs. The largest
    // values are 252, 235 and 189, so no channel overflows.
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) pattern.setPixel(x, y, qRgb(x * 4, y * 5, (x ^ y) * 3));
    auto png = lab->root() / "phone1/pattern.png";
    ASSERT_TRUE(pattern.save(QString::fromStdString(png.string()), "PNG"));
    auto setPng = client({"clipboard", "set", "--png", png.string()});
    EXPECT_EQ(setPng.exitCode, 0) << setPng.output;
    auto fromX = lab->root() / "fromx.png";
    test::runCommand({"sh", "-c", "xclip -o -selection clipboard -t image/png > " + fromX.string()}, 10s);
    // Both sides are brought to one pixel format, so the comparison is about colours and not about
    // how the PNG was stored.
    EXPECT_EQ(QImage(QString::fromStdString(fromX.string())).convertToFormat(QImage::Format_RGB32), pattern);
    {
        // Mirrored, so that the picture set from the phone a moment ago cannot pass for this one.
        QImage other = pattern.mirrored(true, false);
        auto otherFile = lab->root() / "other.png";
        other.save(QString::fromStdString(otherFile.string()), "PNG");
        test::LabProcess serve(
            {"xclip", "-i", "-selection", "clipboard", "-t", "image/png", "-quiet", otherFile.string()},
            lab->root() / "xclip-png.log");
        std::this_thread::sleep_for(300ms);
        auto got = lab->root() / "phone1/got.png";
        auto r = client({"clipboard", "get", "--png", got.string(), "--json"});
        EXPECT_EQ(r.exitCode, 0) << r.output;
        EXPECT_EQ(QImage(QString::fromStdString(got.string())).convertToFormat(QImage::Format_RGB32), other);
    }

    auto lock = client({"command", "lock"});
    EXPECT_EQ(lock.exitCode, 0) << lock.output;
    std::ifstream log(lab->logindLog());
    std::string calls((std::istreambuf_iterator<char>(log)), {});
    EXPECT_TRUE(calls.find("LockSession") != std::string::npos || calls.find(" Lock") != std::string::npos)
        << calls;

    auto target = window(100, 100, 300, 200);
    Keyboard seen = keysDuring(target->window(), [&] {
        for (const char* command : {"play-pause", "next", "mute"}) {
            auto r = client({"command", command});
            EXPECT_EQ(r.exitCode, 0) << r.output;
        }
    });
    // The exact list also shows that no modifier or extra key was pressed along with them.
    EXPECT_EQ(seen.keysyms, (std::vector<std::string>{"XF86AudioPlay", "XF86AudioNext", "XF86AudioMute"}));
}

// 5. A second phone's hello takes over: the first one's connection closes, the stream
//    goes on for the second.
TEST_F(EndToEndTest, ASecondPhoneTakesOver) {
    ASSERT_NO_FATAL_FAILURE(startCompanion());
    ASSERT_NO_FATAL_FAILURE(pair(1));
    // Both phones are paired before either streams, so what ends the first connection below is the
    // second phone's command and not its pairing.
    ASSERT_NO_FATAL_FAILURE(pair(2));
    auto first = lab->root() / "phone1/first.mkv";
    // Runs in the background to hold the first phone's connection while the second one connects.
    LabProcess recording(clientCommand({"record", first.string(), "--seconds", "30"}, 1),
                         lab->root() / "record1.log");
    ASSERT_TRUE(companion->waitFor("Status: Connected to", 15s));
    // Lets some video reach the file, which is probed for packets at the end.
    std::this_thread::sleep_for(1500ms);
    auto second = lab->root() / "phone2/second.png";
    auto r = client({"screenshot", second.string()}, 30s, {}, 2);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_TRUE(std::filesystem::exists(second));
    // The first phone was told: its recording ends long before its 30 s.
    auto ended = recording.waitExit(10s);
    EXPECT_TRUE(ended.has_value()) << "the first phone is still connected";
    EXPECT_NE(recording.output().find("quorvel: another device took over the connection"), std::string::npos)
        << recording.output();
    // What it received until then is a file that plays.
    auto probe = test::runCommand({"ffprobe", "-v", "error", "-count_packets", "-show_entries",
                                   "stream=nb_read_packets", "-of", "csv=p=0", first.string()},
                                  30s);
    EXPECT_EQ(probe.exitCode, 0) << probe.output;
    // atoi gives 0 for empty or non-numeric output, so a probe that printed no count fails here as
    // well.
    EXPECT_GT(std::atoi(probe.output.c_str()), 0) << probe.output;
}

// 6. Reset pairing while a phone is connected.
TEST_F(EndToEndTest, ResettingThePairingDropsThePhoneAndChangesTheFingerprint) {
    ASSERT_NO_FATAL_FAILURE(startCompanion());
    ASSERT_NO_FATAL_FAILURE(pair());
    // Returns an empty string when the computer isn't found, which the retry loop below treats as
    // "not yet".
    auto fingerprint = [&] {
        auto r = client({"discover", "--timeout", "3", "--json"}, 20s);
        for (const auto& d : jsonOf(r.output))
            if (d.value("name", "") == lab->computerName()) return d.value("fingerprint", "");
        return std::string();
    };
    std::string before = fingerprint();
    ASSERT_FALSE(before.empty());
    // Keeps a phone connected during the reset, so that its being dropped can be seen.
    LabProcess recording(
        clientCommand({"record", (lab->root() / "phone1/r.mkv").string(), "--seconds", "30"}),
        lab->root() / "record.log");
    ASSERT_TRUE(companion->waitFor("Status: Connected to", 15s));
    // What a user of the headless companion does, having no panel: `--reset-pairing` hands
    // the request to the running companion.
    auto reset =
        test::runCommand(lab->companionCommand(companionEnv(), {kCompanion, "--reset-pairing"}), 20s);
    ASSERT_EQ(reset.exitCode, 0) << "a running headless companion cannot reset its pairing: " << reset.output;
    EXPECT_TRUE(recording.waitExit(10s).has_value()) << "the connected phone was not dropped";
    EXPECT_NE(recording.output().find("quorvel: pairing was reset on"), std::string::npos)
        << recording.output();
    // The phone's responder may answer from its cache for a few seconds.
    std::string after = fingerprint();
    // Asks again while the answer is missing or still the old one. Each discovery is given 3 s, so
    // 15 s allow for several rounds.
    for (auto until = std::chrono::steady_clock::now() + 15s;
         (after.empty() || after == before) && std::chrono::steady_clock::now() < until;)
        after = fingerprint();
    EXPECT_FALSE(after.empty());
    EXPECT_NE(after, before) << "the advertisement still carries the old fingerprint";
    // The phone still holds the old secret; it must fail with the reason and not with a plain
    // connection error.
    auto old = client({"status"}, 30s);
    EXPECT_NE(old.exitCode, 0) << old.output;
    EXPECT_NE(old.output.find("pairing was reset"), std::string::npos) << old.output;
    auto invite =
        test::runCommand(lab->companionCommand(companionEnv(), {kCompanion, "--print-invite"}), 20s);
    ASSERT_EQ(invite.exitCode, 0) << invite.output;
    // The companion wasn't restarted, so `link` still holds the old invite. The new one is the
    // first line printed, and `pair()` below picks it up from the member.
    link = invite.output.substr(0, invite.output.find('\n'));
    ASSERT_NO_FATAL_FAILURE(pair());
    auto fresh = client({"status"}, 30s);
    EXPECT_EQ(fresh.exitCode, 0) << fresh.output;
}

// 6b. A reset while the companion is stopped: the next start advertises the new
//     fingerprint, the old secret is refused with a clear reason, the new link pairs.
TEST_F(EndToEndTest, AfterAResetTheOldSecretIsRefusedAndTheNewLinkPairs) {
    ASSERT_NO_FATAL_FAILURE(startCompanion());
    ASSERT_NO_FATAL_FAILURE(pair());
    auto fingerprint = [&] {
        auto r = client({"discover", "--timeout", "3", "--json"}, 20s);
        for (const auto& d : jsonOf(r.output))
            if (d.value("name", "") == lab->computerName()) return d.value("fingerprint", "");
        return std::string();
    };
    std::string oldFingerprint = fingerprint();
    ASSERT_FALSE(oldFingerprint.empty());
    // Copied, because the restart below overwrites `code`.
    std::string oldCode = code;
    // Stopped first, so the reset has no running companion to hand the request to and must change
    // the stored secret itself.
    companion->stop(SIGTERM, 10s);
    auto reset =
        test::runCommand(lab->companionCommand(companionEnv(), {kCompanion, "--reset-pairing"}), 20s);
    ASSERT_EQ(reset.exitCode, 0) << reset.output;
    ASSERT_NO_FATAL_FAILURE(startCompanion());
    EXPECT_NE(code, oldCode);
    // The phone's Avahi may answer from its cache for a moment; the new record follows.
    std::string newFingerprint = fingerprint();
    for (auto until = std::chrono::steady_clock::now() + 15s;
         (newFingerprint.empty() || newFingerprint == oldFingerprint) &&
         std::chrono::steady_clock::now() < until;)
        newFingerprint = fingerprint();
    EXPECT_FALSE(newFingerprint.empty());
    EXPECT_NE(newFingerprint, oldFingerprint) << "the advertisement kept the old fingerprint";
    auto invite = PairingInvite::fromUrl(link);
    ASSERT_TRUE(invite);
    // Ties the three together: the fingerprint on the network must be the one computed from the
    // secret inside the new link.
    EXPECT_EQ(newFingerprint, PairingCode::fingerprint(invite->secret));
    auto old = client({"status"}, 30s);
    EXPECT_NE(old.exitCode, 0) << old.output;
    EXPECT_NE(old.output.find("pairing was reset"), std::string::npos) << old.output;
    ASSERT_NO_FATAL_FAILURE(pair());
    auto fresh = client({"status"}, 30s);
    EXPECT_EQ(fresh.exitCode, 0) << fresh.output;
}

// 7. A restart keeps the code and the phone's display choice.
TEST_F(EndToEndTest, ARestartKeepsTheCodeAndTheDisplayChoice) {
    TwoMonitors monitors(display);
    ASSERT_NO_FATAL_FAILURE(startCompanion());
    ASSERT_NO_FATAL_FAILURE(pair());
    std::string first = code;
    json s = status();
    // -1 stands for "not found", and an entry without an id gives the same value; the check below
    // catches both.
    int right = -1;
    for (const auto& d : s["displays"])
        if (d.value("name", "") == "QVE2E-RIGHT") right = d.value("id", -1);
    ASSERT_GE(right, 0) << s.dump();
    auto chosen = client({"select-display", std::to_string(right)});
    ASSERT_EQ(chosen.exitCode, 0) << chosen.output;
    companion->stop(SIGTERM, 10s);
    // SIGTERM must lead to an orderly exit with code 0; -1 stands for a process that is still
    // running.
    EXPECT_EQ(companion->exited().value_or(-1), 0) << companion->output();
    ASSERT_NO_FATAL_FAILURE(startCompanion());
    EXPECT_EQ(code, first);
    json again = status();
    // The default -2 cannot equal `right`, which is at least 0 here, so a missing field fails.
    EXPECT_EQ(again.value("selectedDisplayID", -2), right) << again.dump();
}

// 8. A partition of 15 s, then 5 % loss while streaming.
TEST_F(EndToEndTest, ThePhoneComesBackAfterAPartitionAndVideoSurvivesLoss) {
    ASSERT_NO_FATAL_FAILURE(startCompanion());
    ASSERT_NO_FATAL_FAILURE(pair());
    auto video = lab->root() / "phone1/partition.mkv";
    // At 40 s the recording outlasts the 15 s partition, so it cannot end by itself while the link
    // is down.
    LabProcess recording(clientCommand({"record", video.string(), "--seconds", "40"}),
                         lab->root() / "record.log");
    ASSERT_TRUE(companion->waitFor("Status: Connected to", 15s));
    std::this_thread::sleep_for(1s);
    // Taken before the cut, so the wait below skips the "Waiting" line from startup and accepts
    // only a new one.
    std::size_t mark = companion->outputSize();
    ASSERT_TRUE(lab->dropEverything());
    auto cut = std::chrono::steady_clock::now();
    // Keep-alive: 5 s idle + 3 probes 2 s apart, the user timeout 11 s; a little slack.
    bool listening = waitForListening(mark, 14s);
    auto after = std::chrono::steady_clock::now() - cut;
    // Sleeps out the rest of the 15 s: if listening returned after 11 s, about 4 s remain. A
    // negative rest returns at once.
    std::this_thread::sleep_for(cut + 15s - std::chrono::steady_clock::now());
    // The network is restored before the result is judged, and the checks after it need a working
    // link.
    ASSERT_TRUE(lab->clearFaults());
    auto seconds = std::chrono::duration_cast<std::chrono::milliseconds>(after).count() / 1000.0;
    EXPECT_TRUE(listening) << "still connected " << seconds << " s into the partition";
    if (listening) std::cout << "back to listening " << seconds << " s into the partition\n";
    recording.stop(SIGINT, 15s);
    auto back = client({"status"}, 30s);
    EXPECT_EQ(back.exitCode, 0) << back.output;

    // 5 % loss each way while a recording runs: frames keep coming (TCP retransmits,
    // keyframe requests cover decoding errors).
    auto lossy = lab->root() / "phone1/lossy.mkv";
    ASSERT_TRUE(lab->dropRandomly(5));
    // Changing content: a window that changes colour while the recording runs.
    auto flicker = window(0, 0, 640, 480);
    LabProcess lossyRecording(clientCommand({"record", lossy.string(), "--seconds", "6"}),
                              lab->root() / "lossy.log");
    // 60 changes at 100 ms cover the 6 s recording; the loop ends sooner if the recording does.
    for (int i = 0; i < 60 && !lossyRecording.exited(); ++i) {
        XSetWindowBackground(display, flicker->window(), (i % 2) ? 0xFFFFFF : 0x000000);
        XClearWindow(display, flicker->window());
        XSync(display, False);
        std::this_thread::sleep_for(100ms);
    }
    auto ended = lossyRecording.waitExit(30s);
    // Cleared before the assertion, which would leave the test with the loss still in place.
    lab->clearFaults();
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(*ended, 0) << lossyRecording.output();
    auto frames =
        test::runCommand({"ffprobe", "-v", "error", "-count_packets", "-select_streams", "v:0",
                          "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", lossy.string()},
                         30s);
    // 30 packets over 6 s is 5 a second, half the rate at which the window changes colour.
    EXPECT_GE(std::atoi(frames.output.c_str()), 30) << frames.output << lossyRecording.output();
}

// 9. Unlock: refused while not allowed; allowed, the password reaches the lock window.
TEST_F(EndToEndTest, UnlockIsRefusedUntilAllowedThenTypesIntoTheLockWindow) {
    ASSERT_NO_FATAL_FAILURE(startCompanion());
    ASSERT_NO_FATAL_FAILURE(pair());
    // The settings are still fresh here, so this checks that unlocking is off until someone allows
    // it.
    auto refused = client({"unlock"}, 40s, "hunter2 ✓\n");
    EXPECT_NE(refused.exitCode, 0) << refused.output;
    EXPECT_NE(refused.output.find("does not allow unlocking"), std::string::npos) << refused.output;

    // The file is written while the companion is stopped, and the start below picks the setting
    // up.
    companion->stop(SIGTERM, 10s);
    writeSettings({{"allowsUnlock", true}});
    const auto notifications = lab->root() / "notifications.log";
    std::unique_ptr<test::BackgroundProcess> daemon;
    ASSERT_NO_FATAL_FAILURE(startNotificationService(notifications, daemon));
    ASSERT_NO_FATAL_FAILURE(startCompanion());
    // The session's LockedHint, by its id and as "auto" (how the companion asks for its own).
    auto setLocked = [&](bool locked) {
        int failed = 0;
        for (std::string session : {std::string(NetworkLab::logindSession), std::string("auto")}) {
            failed +=
                test::runCommand({"env", "DBUS_SYSTEM_BUS_ADDRESS=" + lab->systemBusOf(Host::computer),
                                  "dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.login1",
                                  "/org/freedesktop/login1/session/" + session,
                                  "org.freedesktop.login1.Session.SetLockedHint",
                                  std::string("boolean:") + (locked ? "true" : "false")},
                                 10s)
                    .exitCode != 0;
        }
        return failed;
    };
    ASSERT_EQ(setLocked(true), 0);
    // The lock window: takes the password and unlocks the session at Return.
    auto lockWindow = window(0, 0, 600, 400, 0x000040);
    CommandResult outcome;
    // `outcome` is written on the worker thread and read only after `keysDuring` has joined it.
    Keyboard seen = keysDuring(
        lockWindow->window(), [&] { outcome = client({"unlock"}, 40s, "hunter2 ✓\n"); },
        [&](const std::string& keysym) {
            // Has to happen during the key loop: the client is still waiting to learn whether the
            // computer unlocked, so doing it after `keysDuring` returns would be too late.
            if (keysym == "Return") setLocked(false);
        });
    EXPECT_EQ(seen.text, utf32("hunter2 ✓"))
        << "typed into the lock window; the client said: " << outcome.output;
    ASSERT_FALSE(seen.keysyms.empty());
    // Return must be the last key, so nothing is typed into the session once it is unlocked.
    EXPECT_EQ(seen.keysyms.back(), "Return");
    EXPECT_EQ(outcome.exitCode, 0) << outcome.output;
    EXPECT_NE(outcome.output.find("Unlocked " + lab->computerName()), std::string::npos) << outcome.output;
    // The computer says so too, without the password.
    const std::string shown = waitForNotification(notifications, "Your iPhone unlocked this computer");
    EXPECT_NE(shown.find("\"Your iPhone unlocked this computer\""), std::string::npos) << shown;
    // The password must appear neither in the notification nor, below, in the companion's console
    // output.
    EXPECT_EQ(shown.find("hunter2"), std::string::npos);
    EXPECT_EQ(companion->output().find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace quorvel
