// The companion program as a user starts it: headless in the test environment's
// session, with the real keyring.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/pairing/pairing_invite.h"
#include "tests/support/child_process.h"
#include "tests/support/services.h"
#include "tests/support/spawned_program.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// The build passes in its output directory as a string macro, so the tests run the built program
// itself and not an installed one.
const std::string kProgram = std::string(QUORVEL_BINARY_DIR) + "/Quorvel_Companion/quorvel-companion";

// One run of the program with its output (stdout and stderr together) read as it comes.
class ProgramRun : public test::SpawnedProgram {
public:
    ProgramRun(std::vector<std::string> args, const std::vector<std::string>& extraEnv)
        : SpawnedProgram(kProgram, std::move(args), extraEnv) {}

    // Reads until the output matches `pattern` or the time is up; the match, if any.
    std::optional<std::smatch> waitFor(const std::string& pattern, std::chrono::milliseconds timeout = 15s) {
        std::regex re(pattern);
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            std::smatch match;
            if (std::regex_search(text_, match, re)) {
                matched_ = text_;
                std::smatch copy;
                std::regex_search(matched_, copy, re);
                return copy;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms || !readSome(left)) return std::nullopt;
        }
    }
    // Waits for the end; the exit status, or -1 for a signal or time-out.
    int wait(std::chrono::milliseconds timeout = 15s) { return SpawnedProgram::wait(timeout, 50ms); }
    const std::string& output() const { return text_; }

private:
    void received(std::string_view piece) override { text_.append(piece); }

    std::string text_;
    std::string matched_;
};

class CompanionAppTest : public ::testing::Test {
protected:
    void SetUp() override {
        QUORVEL_REQUIRE_SERVICE(std::getenv("QUORVEL_TEST_KEYRING") != nullptr, "a Secret Service keyring");
        const char* base = std::getenv("QUORVEL_TEST_ROOT");
        // mkdtemp replaces the six X characters in place, which is why the pattern is a writable
        // string and not a literal.
        std::string pattern = std::string(base ? base : "/tmp") + "/companion-app.XXXXXX";
        root = ::mkdtemp(pattern.data());
        std::filesystem::create_directories(root / "run");
        // The XDG base directory rules ask for a runtime directory that its owner alone can
        // access.
        std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
        // Settings and runtime files are private to each test but shared by all runs within it,
        // which is what makes a restart testable. The session bus is not replaced here, so the
        // keyring is the test environment's own.
        env = {"XDG_CONFIG_HOME=" + (root / "config").string(), "XDG_RUNTIME_DIR=" + (root / "run").string(),
               // Never the machine's own system bus: the computer name falls back to the host name.
               "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (root / "no-system-bus").string()};
    }
    void TearDown() override {
        // The error_code overload keeps a failed clean-up from throwing out of TearDown.
        std::error_code error;
        std::filesystem::remove_all(root, error);
    }
    std::filesystem::path root;
    std::vector<std::string> env;
};

TEST_F(CompanionAppTest, TheCodeSurvivesARestartAndASecondInstanceStepsAside) {
    std::string code;
    {
        ProgramRun first({"--headless", "--show-invite"}, env);
        // The pattern demands all 32 characters, so a code that has arrived only in part does not
        // match yet.
        auto match = first.waitFor("enter this code: ([0-9A-Z-]{32})");
        ASSERT_TRUE(match) << first.output();
        code = (*match)[1];
        // Waiting for the status line makes sure the first instance is up before the second one
        // starts.
        ASSERT_TRUE(first.waitFor("Status: ")) << first.output();

        ProgramRun second({"--headless"}, env);
        EXPECT_EQ(second.wait(), 1);
        EXPECT_NE(second.output().find("already running"), std::string::npos) << second.output();

        first.signal(SIGTERM);
        // Status 0 shows that the program handles SIGTERM and ends by itself; death by the signal
        // would give -1.
        EXPECT_EQ(first.wait(), 0) << first.output();
    }
    ProgramRun again({"--headless", "--show-invite"}, env);
    auto match = again.waitFor("enter this code: ([0-9A-Z-]{32})");
    ASSERT_TRUE(match) << again.output();
    EXPECT_EQ((*match)[1], code);
    auto link = again.waitFor("Link: (quorvel://[^\\n]+)");
    ASSERT_TRUE(link);
    auto invite = PairingInvite::fromUrl((*link)[1].str());
    ASSERT_TRUE(invite);
    EXPECT_EQ(invite->port, 52710);
    again.signal(SIGINT);
    EXPECT_EQ(again.wait(), 0);

    // This run needs no signal: it prints the invite and exits. The link carries the code in its
    // "c=" part, in the same form as shown to the user.
    ProgramRun print({"--print-invite"}, env);
    EXPECT_EQ(print.wait(), 0);
    EXPECT_NE(print.output().find("c=" + code), std::string::npos) << print.output();
}

TEST_F(CompanionAppTest, WithoutATerminalTheCodeStaysOffTheOutput) {
    ProgramRun run({"--headless"}, env);
    // The absence of the link means something only after start-up has gone this far. The output is
    // a pipe here, and without --show-invite the program names the option that prints the invite
    // instead.
    ASSERT_TRUE(run.waitFor("Status: ")) << run.output();
    EXPECT_EQ(run.output().find("quorvel://"), std::string::npos);
    EXPECT_NE(run.output().find("--print-invite"), std::string::npos);
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(), 0);
}

TEST_F(CompanionAppTest, ADamagedSettingsFileIsKeptAsideAndReplaced) {
    auto settings = root / "config" / "quorvel" / "defaults.json";
    std::filesystem::create_directories(settings.parent_path());
    // The temporary stream closes at the end of this statement, so the damaged text is on disk
    // before the program starts.
    std::ofstream(settings) << "{ not json";
    ProgramRun run({"--headless"}, env);
    ASSERT_TRUE(run.waitFor("Status: ")) << run.output();
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(), 0);
    std::ifstream aside(settings.string() + ".bad");
    std::string kept((std::istreambuf_iterator<char>(aside)), {});
    EXPECT_EQ(kept, "{ not json");
    std::ifstream fresh(settings);
    std::string now((std::istreambuf_iterator<char>(fresh)), {});
    EXPECT_NE(now.find('{'), std::string::npos);
    EXPECT_EQ(now.find("not json"), std::string::npos);
}

// No Secret Service at all (no session bus): the keyring may hold the paired phone's
// secret, so no new one is made; the companion waits and says so, and a reset is the
// user's way to a new code.
TEST_F(CompanionAppTest, WithoutAKeyringTheCompanionWaitsForItAndAResetGivesANewCode) {
    std::vector<std::string> noKeyring = env;
    noKeyring.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root / "no-session-bus").string());
    ProgramRun run({"--headless", "--show-invite"}, noKeyring);
    ASSERT_TRUE(run.waitFor("Status: The keyring cannot be reached")) << run.output();
    EXPECT_EQ(run.output().find("enter this code:"), std::string::npos) << run.output();
    EXPECT_NE(run.output().find("--reset-pairing"), std::string::npos) << run.output();
    // What --reset-pairing sends to the running companion.
    run.signal(SIGUSR1);
    ASSERT_TRUE(run.waitFor("enter this code: ([0-9A-Z-]{32})")) << run.output();
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(), 0);
}

// A Secret Service of its own whose login collection gets locked after the companion
// stored its secret. Its bus has no display to show the unlock prompt on, so the
// companion's unlock request is refused at once, as when the user dismisses the prompt.
TEST_F(CompanionAppTest, ALockedKeyringKeepsThePairedCodeUntilItIsUnlocked) {
    QUORVEL_REQUIRE_SERVICE(
        std::system("command -v gnome-keyring-daemon secret-tool dbus-daemon >/dev/null") == 0,
        "gnome-keyring-daemon, secret-tool and dbus-daemon");
    std::filesystem::create_directories(root / "home");
    const std::string setUp = R"sh(set -e
export HOME="$1" XDG_DATA_HOME="$1/.local/share" XDG_RUNTIME_DIR="$2"
unset DISPLAY WAYLAND_DISPLAY
info=$(dbus-daemon --session --fork --print-address=1 --print-pid=1)
export DBUS_SESSION_BUS_ADDRESS=$(echo "$info" | sed -n 1p)
echo "bus=$DBUS_SESSION_BUS_ADDRESS"
echo "pid=$(echo "$info" | sed -n 2p)"
printf keyring-password | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
echo "pid=$!"
for i in $(seq 200); do
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetNameOwner string:org.freedesktop.secrets >/dev/null 2>&1 && break
  sleep 0.05
done
printf x | secret-tool store --label=other service other account other
echo ready
)sh";
    auto made =
        test::runProcess({"sh", "-c", setUp, "sh", (root / "home").string(), (root / "run").string()}, 30s);
    std::vector<pid_t> daemons;
    std::string bus;
    std::istringstream lines(made.output);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("pid=", 0) == 0) daemons.push_back(pid_t(std::stol(line.substr(4))));
        if (line.rfind("bus=", 0) == 0) bus = line.substr(4);
    }
    struct Reaper {
        std::vector<pid_t>& pids;
        ~Reaper() {
            for (pid_t pid : pids) ::kill(pid, SIGTERM);
        }
    } reaper{daemons};
    ASSERT_EQ(made.exitCode, 0) << made.output;
    ASSERT_NE(made.output.find("ready"), std::string::npos) << made.output;
    ASSERT_TRUE(std::filesystem::exists(root / "home/.local/share/keyrings/login.keyring"));

    std::vector<std::string> keyring = env;
    keyring.push_back("HOME=" + (root / "home").string());
    keyring.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);
    const auto onTheBus = [&](const std::string& command) {
        return std::system(("export DBUS_SESSION_BUS_ADDRESS='" + bus + "'; " + command).c_str()) == 0;
    };

    // Paired while the keyring was open.
    std::string code;
    {
        ProgramRun run({"--headless", "--show-invite"}, keyring);
        auto match = run.waitFor("enter this code: ([0-9A-Z-]{32})");
        ASSERT_TRUE(match) << run.output();
        code = (*match)[1];
        run.signal(SIGTERM);
        EXPECT_EQ(run.wait(), 0) << run.output();
    }

    // Locked at the next start: no code (and no new secret) while it stays locked.
    ASSERT_TRUE(
        onTheBus("dbus-send --session --print-reply --dest=org.freedesktop.secrets "
                 "/org/freedesktop/secrets org.freedesktop.Secret.Service.Lock "
                 "array:objpath:/org/freedesktop/secrets/collection/login >/dev/null"));
    ProgramRun run({"--headless", "--show-invite"}, keyring);
    ASSERT_TRUE(run.waitFor("Status: The keyring is locked")) << run.output();
    ASSERT_TRUE(run.waitFor("not unlocked at its prompt")) << run.output();
    EXPECT_EQ(run.output().find("enter this code:"), std::string::npos) << run.output();

    // Unlocked (as by the user's login): the waiting companion shows the paired code.
    const std::string helper =
        std::string(QUORVEL_SOURCE_DIR) + "/tests/platform/linux/freedesktop/unlock_keyring.py";
    ASSERT_TRUE(onTheBus("printf keyring-password | /usr/bin/python3 '" + helper +
                         "' /org/freedesktop/secrets/collection/login"));
    auto shown = run.waitFor("enter this code: ([0-9A-Z-]{32})");
    ASSERT_TRUE(shown) << run.output();
    EXPECT_EQ((*shown)[1], code);
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(), 0) << run.output();
}

// Uses no fixture, as these options make the program print and exit by itself. Status 2 marks a
// bad option, apart from the 1 of a second instance.
TEST(CompanionAppOptions, HelpVersionAndBadOptions) {
    ProgramRun help({"--help"}, {});
    EXPECT_EQ(help.wait(), 0);
    EXPECT_NE(help.output().find("--print-invite"), std::string::npos);
    ProgramRun version({"--version"}, {});
    EXPECT_EQ(version.wait(), 0);
    EXPECT_EQ(version.output().rfind("quorvel-companion ", 0), 0u);
    ProgramRun bad({"--frobnicate"}, {});
    EXPECT_EQ(bad.wait(), 2);
    EXPECT_NE(bad.output().find("unknown option \"--frobnicate\""), std::string::npos);
}

}  // namespace
}  // namespace quorvel

namespace quorvel {
namespace {

TEST_F(CompanionAppTest, OnADesktopWithATrayItRunsInTheTray) {
    QUORVEL_REQUIRE_SERVICE(std::getenv("DISPLAY") != nullptr, "an X display");
    QUORVEL_REQUIRE_SERVICE(std::system("command -v trayer >/dev/null") == 0, "the trayer tray host");
    pid_t tray = ::fork();
    if (tray == 0) {
        ::execlp("trayer", "trayer", "--edge", "top", "--align", "right", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Gives the tray host half a second to appear before the companion looks for one.
    std::this_thread::sleep_for(500ms);
    {
        ProgramRun run({}, env);
        // Success here is silence: either text would mean that the program fell back to running
        // headless. A passing run therefore waits out the full 7 s.
        ASSERT_FALSE(run.waitFor("running headless|Quorvel Companion \"", 7s)) << run.output();
        run.signal(SIGTERM);
        EXPECT_EQ(run.wait(), 0) << run.output();
    }
    ::kill(tray, SIGTERM);
    ::waitpid(tray, nullptr, 0);
}

}  // namespace
}  // namespace quorvel

// X last: its macros break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace quorvel {
namespace {

// A display of its own without a tray (the test environment's display has one).
class TraylessDisplay {
public:
    TraylessDisplay() {
        const char* base = std::getenv("QUORVEL_TEST_ROOT");
        std::string pattern = std::string(base ? base : "/tmp") + "/trayless.XXXXXX";
        dir_ = ::mkdtemp(pattern.data());
        const auto numberFile = dir_ / "display";
        xvfb_ = std::make_unique<test::BackgroundProcess>(std::vector<std::string>{
            "sh", "-c", "exec Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>\"$1\" 2>/dev/null",
            "sh", numberFile.string()});
        std::string number;
        for (int i = 0; i < 200 && number.empty(); ++i) {
            std::this_thread::sleep_for(50ms);
            std::ifstream in(numberFile);
            std::getline(in, number);
        }
        if (!number.empty()) name_ = ":" + number;
        if (!name_.empty()) display_ = XOpenDisplay(name_.c_str());
        // A window may go away between finding it and asking about it (Qt destroys a
        // closed window): such a request fails, and the test goes on.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
    ~TraylessDisplay() {
        if (display_) XCloseDisplay(display_);
        xvfb_.reset();
        std::error_code error;
        std::filesystem::remove_all(dir_, error);
    }
    const std::string& name() const { return name_; }
    bool ready() const { return display_ != nullptr; }

    // The largest top-level window called `title` (Qt also names its 1x1 group leader
    // after the application), or 0.
    Window find(const std::string& title) {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        Window found = 0;
        int area = 0;
        if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count)) return 0;
        for (unsigned i = 0; i < count; ++i) {
            char* name = nullptr;
            XWindowAttributes attributes;
            if (XFetchName(display_, children[i], &name) && name) {
                if (title == name && XGetWindowAttributes(display_, children[i], &attributes) &&
                    attributes.width * attributes.height > area) {
                    found = children[i];
                    area = attributes.width * attributes.height;
                }
                XFree(name);
            }
        }
        if (children) XFree(children);
        return found;
    }
    bool viewable(Window window) {
        XWindowAttributes attributes;
        return window && XGetWindowAttributes(display_, window, &attributes) &&
               attributes.map_state == IsViewable;
    }
    // What a window manager's close button sends.
    void close(Window window) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display_, window, False, NoEventMask, &event);
        XFlush(display_);
    }

private:
    std::filesystem::path dir_;
    std::unique_ptr<test::BackgroundProcess> xvfb_;
    std::string name_;
    Display* display_ = nullptr;
};

bool within(std::chrono::milliseconds timeout, const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// Stock GNOME has no tray: the panel opens as an ordinary window, closing it keeps the
// companion running, and launching again from the menu shows the window again.
TEST_F(CompanionAppTest, WithoutATrayThePanelIsAWindowThatASecondLaunchShowsAgain) {
    QUORVEL_REQUIRE_SERVICE(std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr, "a session bus");
    QUORVEL_REQUIRE_SERVICE(std::system("command -v Xvfb >/dev/null") == 0, "Xvfb");
    TraylessDisplay x;
    ASSERT_TRUE(x.ready()) << "the private Xvfb did not start";
    std::vector<std::string> desktop = env;
    desktop.push_back("DISPLAY=" + x.name());
    desktop.push_back("QT_QPA_PLATFORM=xcb");
    ProgramRun first({}, desktop);
    // The launch waits up to 5 s for a tray host to appear before it settles for a window.
    Window panel = 0;
    ASSERT_TRUE(within(20s, [&] { return x.viewable(panel = x.find("Quorvel Companion")); }))
        << first.output();
    EXPECT_EQ(first.output().find("running headless"), std::string::npos) << first.output();

    x.close(panel);
    ASSERT_TRUE(within(10s, [&] { return !x.viewable(panel); }));
    EXPECT_EQ(first.wait(300ms), -1) << "the companion ended with its window: " << first.output();

    ProgramRun second({}, desktop);
    EXPECT_EQ(second.wait(), 0) << second.output();
    EXPECT_NE(second.output().find("already running; it shows its panel"), std::string::npos)
        << second.output();
    EXPECT_TRUE(within(10s, [&] { return x.viewable(x.find("Quorvel Companion")); })) << first.output();

    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(), 0) << first.output();
}

}  // namespace
}  // namespace quorvel
