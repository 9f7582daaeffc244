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
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/pairing/pairing_invite.h"
#include "tests/support/child_process.h"
#include "tests/support/services.h"

// The environment array is declared by hand because POSIX leaves that to the program; the
// constructor below copies the child's variables from it.
extern char** environ;

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// The build passes in its output directory as a string macro, so the tests run the built program
// itself and not an installed one.
const std::string kProgram = std::string(QUORVEL_BINARY_DIR) + "/Quorvel_Companion/quorvel-companion";

// One run of the program with its output (stdout and stderr together) read as it comes.
class ProgramRun {
public:
    // Builds the child's argument and environment arrays, then starts it with both output streams
    // on one pipe. The order matters: each vector of strings must be complete before pointers into
    // it are collected, since a later insertion could move the strings.
    ProgramRun(std::vector<std::string> args, const std::vector<std::string>& extraEnv) {
        int fds[2];
        // Close-on-exec keeps the pipe's own two descriptors out of spawned programs. The copies
        // made by dup2 on 1 and 2 do not carry the flag, so the child still has its output.
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        std::vector<std::string> env;
        // The process's environment, with the given variables replacing their namesakes.
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            // The equals sign stays part of the name, so only a whole name matches: "HOME=/a"
            // gives "HOME=", which "HOME=/b" starts with but "HOMEPAGE=x" does not.
            std::string name = entry.substr(0, entry.find('=') + 1);
            bool replaced = false;
            for (const auto& extra : extraEnv) replaced = replaced || extra.rfind(name, 0) == 0;
            if (!replaced) env.push_back(entry);
        }
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        std::vector<char*> envp, argv;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        args.insert(args.begin(), kProgram);
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // posix_spawn returns the error number instead of setting errno. After a failure the pid
        // is set back to -1, so the destructor sees that there is no child to kill.
        if (posix_spawn(&pid_, kProgram.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        // The parent has closed its write end by now, so reading reports the end of the output
        // once the child and its heirs have closed theirs.
        out_ = fds[0];
    }
    // A failed ASSERT leaves the test early with the program still running. Killing and reaping it
    // here keeps it from holding its port or its files into the next test.
    ~ProgramRun() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }

    // Reads until the output matches `pattern` or the time is up; the match, if any.
    std::optional<std::smatch> waitFor(const std::string& pattern, std::chrono::milliseconds timeout = 15s) {
        // The search covers all output since the start, so text that has already arrived matches
        // at once, and successive calls need not follow the order of printing.
        std::regex re(pattern);
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            std::smatch match;
            if (std::regex_search(text_, match, re)) {
                // A match holds iterators into the string it was found in, and text_ may move when
                // more is appended. The search is therefore repeated on a copy kept in the object.
                // The result is valid until the next successful waitFor or the end of this object,
                // so callers copy what they need first.
                matched_ = text_;
                std::smatch copy;
                std::regex_search(matched_, copy, re);
                return copy;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // A false read means the time ran out, the output ended or reading failed; in each
            // case no further text is awaited.
            if (left <= 0ms || !readSome(left)) return std::nullopt;
        }
    }
    // Waits for the end; the exit status, or -1 for a signal or time-out.
    int wait(std::chrono::milliseconds timeout = 15s) {
        // Polls for the exit without blocking and reads output in between, because a child facing
        // a full pipe would block in its write and not reach its end.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                // Once reaped, the pid may be given to another process, so this flag keeps the
                // destructor from killing it.
                exited_ = true;
                // Text written just before the exit can still be in the pipe; draining it makes
                // output() complete for the checks that follow.
                while (readSome(10ms)) {
                }
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            readSome(50ms);
        }
        // The child is left running after a time-out, and the destructor ends it.
        return -1;
    }
    void signal(int number) { ::kill(pid_, number); }
    const std::string& output() const { return text_; }

private:
    // Does one poll and one read of at most 4096 bytes, so callers loop for more. False covers
    // time-out, error and end of output alike.
    bool readSome(std::chrono::milliseconds timeout) {
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, int(timeout.count())) <= 0) return false;
        char buffer[4096];
        ssize_t n = ::read(out_, buffer, sizeof buffer);
        if (n <= 0) return false;
        text_.append(buffer, std::size_t(n));
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    bool exited_ = false;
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

TEST_F(CompanionAppTest, WithoutAKeyringTheCompanionStartsAndSaysWhyTheCodeWillChange) {
    std::vector<std::string> noKeyring = env;
    // The socket path does not exist, so connecting to the session bus fails and no keyring can be
    // reached.
    noKeyring.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root / "no-session-bus").string());
    ProgramRun run({"--headless", "--show-invite"}, noKeyring);
    ASSERT_TRUE(run.waitFor("enter this code: ([0-9A-Z-]{32})")) << run.output();
    EXPECT_NE(run.output().find("will change at the next start"), std::string::npos) << run.output();
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(), 0);
}

// A Secret Service whose login collection is locked and cannot be unlocked: its bus has
// no display to show the unlock prompt on, so every unlock is refused at once, as when
// the user dismisses the prompt.
TEST_F(CompanionAppTest, ALockedKeyringThatWillNotUnlockGivesAnInMemorySecret) {
    QUORVEL_REQUIRE_SERVICE(
        std::system("command -v gnome-keyring-daemon secret-tool dbus-daemon >/dev/null") == 0,
        "gnome-keyring-daemon, secret-tool and dbus-daemon");
    std::filesystem::create_directories(root / "home");
    // Sets up a private bus and keyring under the test's home ($1) and runtime directory ($2). It
    // waits up to 200 x 0.05 s = 10 s for the service, stores one item, locks the collection and
    // checks that the item can no longer be read. The "bus=" and "pid=" lines are parsed below.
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
dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
  org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login >/dev/null
if secret-tool lookup service other account other >/dev/null 2>&1; then echo "still unlocked"; exit 1; fi
echo ready
)sh";
    auto made =
        test::runProcess({"sh", "-c", setUp, "sh", (root / "home").string(), (root / "run").string()}, 30s);
    std::vector<pid_t> daemons;
    std::string bus;
    std::istringstream lines(made.output);
    for (std::string line; std::getline(lines, line);) {
        // For "pid=1234" the text from position 4 on is "1234"; the script prints one such line
        // for the bus and one for the keyring daemon.
        if (line.rfind("pid=", 0) == 0) daemons.push_back(pid_t(std::stol(line.substr(4))));
        if (line.rfind("bus=", 0) == 0) bus = line.substr(4);
    }
    // Declared ahead of the assertions, because a failing ASSERT returns from the test at once and
    // the daemons must still be stopped, also when the script failed halfway.
    struct Reaper {
        std::vector<pid_t>& pids;
        ~Reaper() {
            for (pid_t pid : pids) ::kill(pid, SIGTERM);
        }
    } reaper{daemons};
    ASSERT_EQ(made.exitCode, 0) << made.output;
    ASSERT_NE(made.output.find("ready"), std::string::npos) << made.output;
    // Shows that the login keyring was created under the test's home directory and not the user's.
    ASSERT_TRUE(std::filesystem::exists(root / "home/.local/share/keyrings/login.keyring"));

    std::vector<std::string> locked = env;
    locked.push_back("HOME=" + (root / "home").string());
    locked.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);
    std::string codes[2];
    // Each run ends before the next begins. Since the locked keyring can keep no secret, the
    // second start has to make a new one and show another code.
    for (std::string& code : codes) {
        ProgramRun run({"--headless", "--show-invite"}, locked);
        auto match = run.waitFor("enter this code: ([0-9A-Z-]{32})");
        ASSERT_TRUE(match) << run.output();
        code = (*match)[1];
        // Any status: another test may hold the fixed port meanwhile.
        ASSERT_TRUE(run.waitFor("Status: ")) << run.output();
        // The log says why: the keyring's own reason, and what that means for the code.
        EXPECT_NE(run.output().find("locked"), std::string::npos) << run.output();
        EXPECT_NE(run.output().find("will change at the next start"), std::string::npos) << run.output();
        run.signal(SIGTERM);
        EXPECT_EQ(run.wait(), 0) << run.output();
    }
    EXPECT_NE(codes[0], codes[1]);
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
