/*
 * Builds a private network of two hosts, computer and phone, from Linux network namespaces joined
 * by a bridge in a third, and runs commands inside it. Processes are started by spawnGroup:
 * runCommand waits for one and collects its output, while LabProcess keeps one running with its
 * output in a log file. create calls build, which sets up the folder, the namespaces, the buses
 * and then the services that need them. If a step fails, the half-built lab is destroyed, and the
 * destructor undoes whatever services_, namespaces_ and root_ record.
 */
#include "tests/support/network_lab.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>
#include <tuple>

#include "tests/support/privileged.h"

extern char** environ;

namespace quorvel::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The result points into the given strings, which must outlive it and stay unchanged. The closing
// null is what marks the end of an argument list for exec.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Spawns `argv` in a process group of its own (so a timeout ends its children too).
int spawnGroup(std::vector<std::string> argv, posix_spawn_file_actions_t* actions) {
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Group 0 means a new group whose id is the child's own pid, which is why callers can signal
    // the whole group with kill(-pid).
    posix_spawnattr_setpgroup(&attributes, 0);
    // A child inherits the caller's signal mask. Starting it with an empty one keeps a SIGTERM
    // blocked in the test process from being blocked in the child too.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    auto args = pointers(argv);
    pid_t pid = -1;
    // posix_spawnp returns an error number and leaves the pid unspecified on failure, so -1 is set
    // here as the mark callers test for.
    if (posix_spawnp(&pid, args[0], actions, &attributes, args.data(), environ) != 0) pid = -1;
    posix_spawnattr_destroy(&attributes);
    return pid;
}

// Follows the shell's convention for signals: a child ended by SIGKILL (9) gives 128 + 9 = 137.
int exitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Polls about every 50 ms. The condition is tested at least once, even with a zero timeout, and
// its own running time is not cut short, so a slow condition can carry the call past the deadline.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// Lets any user own any name and call anything, so services of this user can take system names
// such as org.freedesktop.login1. EXTERNAL authentication goes by the uid behind the socket, which
// admits both root's daemons and this user's. The placeholder is replaced for each host in build.
const char* kSystemBusConfig =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>@LISTEN@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
)";

}  // namespace

CommandResult runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                         const std::string& input) {
    CommandResult result;
    int in[2], out[2];
    // Close-on-exec keeps the pipe ends out of children, this one included. If the child held the
    // write end of its own input, it would never see that input end. The copies made by dup2 below
    // do not carry the flag.
    if (::pipe2(in, O_CLOEXEC) != 0) return result;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // Errors share the output pipe, so result.output holds both streams in the order they were
    // written.
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    int pid = spawnGroup(argv, &actions);
    // The parent then gives up the child's two ends. Keeping the output's write end open here
    // would stop the read loop below from ever seeing the end of the output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (pid < 0) {
        ::close(in[1]);
        ::close(out[0]);
        return result;
    }
    // Small inputs only (a password line, a text): the pipe takes them at once.
    if (!input.empty()) [[maybe_unused]]
        auto written = ::write(in[1], input.data(), input.size());
    ::close(in[1]);
    auto deadline = Clock::now() + timeout;
    bool killed = false;
    char buffer[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // On a timeout the whole group is killed, so helpers started by the command go as well.
        // What was read until then stays in the result.
        if (left <= 0) {
            ::kill(-pid, SIGKILL);
            killed = true;
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        // Waits at most 200 ms at a time. A quiet spell or an interrupted poll just goes round
        // again, and the deadline is checked at the top.
        int ready = ::poll(&p, 1, static_cast<int>(std::min<long>(left, 200)));
        if (ready <= 0) continue;
        ssize_t n = ::read(out[0], buffer, sizeof buffer);
        // Zero means that no process holds the write end any more. A background child that kept
        // the output open therefore prolongs this loop after the command itself has exited.
        if (n <= 0) break;
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A timeout reports -1 rather than 137, so it can be told from a command that some other
    // SIGKILL ended.
    result.exitCode = killed ? -1 : exitCodeOf(status);
    return result;
}

// ---------------------------------------------------------------------------------

LabProcess::LabProcess(const std::vector<std::string>& argv, std::filesystem::path logFile)
    : log_(std::move(logFile)) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Output goes to a file, so a long-running process cannot stall on a full pipe that nobody
    // reads. Append mode keeps what an earlier process wrote to the same log. Descriptor 1 must be
    // opened before it is copied to 2.
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_ = spawnGroup(argv, &actions);
    posix_spawn_file_actions_destroy(&actions);
}

LabProcess::~LabProcess() {
    stop(SIGTERM, 3s);
}

// Empty while the process runs, its exit code afterwards, and -1 if it never started. A child can
// be reaped only once, so the code is kept in status_ for later calls.
std::optional<int> LabProcess::exited() {
    if (status_) return status_;
    if (pid_ <= 0) return -1;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = exitCodeOf(status);
        // Whatever the child left in its group goes with it.
        ::kill(-pid_, SIGKILL);
    }
    return status_;
}

// The wait's own result is not needed: the last call gives the exit code, or nothing if the
// process still runs after the timeout.
std::optional<int> LabProcess::waitExit(std::chrono::milliseconds timeout) {
    waitUntil([&] { return exited().has_value(); }, timeout);
    return exited();
}

// Asks the group to end with the given signal and waits for the leader for the grace period, then
// kills the group. It does nothing for a process that never started or has already been reaped, so
// calling it again is harmless.
void LabProcess::stop(int signal, std::chrono::milliseconds grace) {
    if (pid_ <= 0 || exited()) return;
    ::kill(-pid_, signal);
    if (waitExit(grace)) return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = exitCodeOf(status);
}

std::string LabProcess::output() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The size can be passed to waitFor as the offset to start from, so that text logged before some
// action is not matched. A log that cannot be read counts as 0.
std::size_t LabProcess::outputSize() const {
    std::error_code error;
    auto size = std::filesystem::file_size(log_, error);
    return error ? 0 : static_cast<std::size_t>(size);
}

// Reads the log again on each poll and searches it from the given byte offset. The match holds
// iterators into matched_, not copies of the text, so a result is valid only until the next
// waitFor on this object and must not outlive it.
std::optional<std::smatch> LabProcess::waitFor(const std::string& pattern, std::chrono::milliseconds timeout,
                                               std::size_t from) {
    std::regex re(pattern);
    std::optional<std::smatch> found;
    waitUntil(
        [&] {
            std::string text = output();
            // An offset at or past the end gives an empty text, where substr would throw for one
            // past the end.
            matched_ = from < text.size() ? text.substr(from) : std::string();
            std::smatch match;
            if (!std::regex_search(matched_, match, re)) return false;
            found = match;
            return true;
        },
        timeout);
    return found;
}

// ---------------------------------------------------------------------------------

std::unique_ptr<NetworkLab> NetworkLab::create(std::string& whyNot) {
    // If build fails, returning drops the pointer, and the destructor removes the parts already
    // made. whyNot then tells the caller what was lacking.
    std::unique_ptr<NetworkLab> lab(new NetworkLab());
    if (!lab->build(whyNot)) return nullptr;
    return lab;
}

// The bus is a socket in the file system. Network namespaces do not separate such sockets, so a
// process inside a host's namespace and one outside reach the same bus by this path.
std::string NetworkLab::systemBusOf(Host host) const {
    return "unix:path=" + (root_ / (host == Host::computer ? "computer-bus" : "phone-bus")).string();
}

// Prefixes a command so that it runs as root in the host's namespace. The display and bus
// addresses of the surrounding session are removed first, so a command meets only the buses named
// in env. The order matters: env takes its -u options, then the NAME=value entries, then the
// command.
std::vector<std::string> NetworkLab::inside(Host host, const std::vector<std::string>& env,
                                            const std::vector<std::string>& argv) const {
    std::vector<std::string> out =
        asRoot({"ip", "netns", "exec", namespaceOf(host), "env", "-u", "DISPLAY", "-u",
                "DBUS_SYSTEM_BUS_ADDRESS", "-u", "DBUS_SESSION_BUS_ADDRESS"});
    out.insert(out.end(), env.begin(), env.end());
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

CommandResult NetworkLab::run(Host host, const std::vector<std::string>& env,
                              const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                              const std::string& input) const {
    return runCommand(inside(host, env, argv), timeout, input);
}

// The wrapping by asThisUser sits inside the namespace entry, because ip netns exec itself needs
// root.
std::vector<std::string> NetworkLab::userCommand(Host host, const std::vector<std::string>& env,
                                                 const std::vector<std::string>& argv) const {
    return inside(host, env, asThisUser(argv));
}

std::vector<std::string> NetworkLab::companionCommand(const std::vector<std::string>& env,
                                                      const std::vector<std::string>& argv) const {
    // A host name of its own (the companion's name on the network) and a view of
    // /sys/class/net where eth0 is backed by a device, as a wired adapter is.
    std::string script = "hostname " + computerName() +
                         " && mount -t tmpfs -o mode=0755 tmpfs /sys/class/net"
                         " && mkdir -p /sys/class/net/lo /sys/class/net/eth0/device && exec \"$@\"";
    // The second sh becomes $0 of the script, and what is appended after it becomes "$@", which
    // the script finally executes. The private mount and host name namespaces keep the tmpfs and
    // the new name from showing on the machine itself.
    std::vector<std::string> command = {"unshare", "--mount", "--uts", "--propagation", "private", "sh",
                                        "-c",      script,    "sh"};
    const auto asUser = asThisUser(argv);
    command.insert(command.end(), asUser.begin(), asUser.end());
    return inside(Host::computer, env, command);
}

// Returns false at the first step that fails, with the reason in whyNot. Root access and tools are
// checked before anything is created, so a machine that lacks them is left untouched.
bool NetworkLab::build(std::string& whyNot) {
    if (!canRunAsRoot(whyNot)) {
        whyNot += " (network namespaces)";
        return false;
    }
    sudo_ = rootShellPrefix();
    // ip, nft and avahi-daemon are run as root (whose PATH has the sbin folders); they are
    // looked for there too, as a user's PATH often lacks them.
    for (const char* tool : {"ip", "nft", "unshare", "dbus-daemon", "dbus-send", "avahi-daemon",
                             "avahi-browse", "gnome-keyring-daemon", "secret-tool"}) {
        if (!findSystemTool(tool)) {
            whyNot = std::string("the tool ") + tool;
            return false;
        }
    }
    if (runCommand({"/usr/bin/python3", "-c", "import dbusmock"}, 10s).exitCode != 0) {
        whyNot = "python3-dbusmock";
        return false;
    }

    const char* base = std::getenv("QUORVEL_TEST_ROOT");
    std::string pattern = std::string(base ? base : "/tmp") + "/e2e-lab.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        whyNot = "a temporary folder";
        return false;
    }
    root_ = pattern;
    std::filesystem::create_directories(root_ / "home");
    std::filesystem::create_directories(root_ / "run");
    std::filesystem::permissions(root_ / "run", std::filesystem::perms::owner_all);

    std::random_device random;
    // Runs one script and on failure puts both the script and its output in whyNot.
    auto shell = [&](const std::string& script) {
        auto r = runCommand({"sh", "-c", script}, 15s);
        if (r.exitCode != 0) whyNot = "the lab's network (" + script + "): " + r.output;
        return r.exitCode == 0;
    };
    // The six random hex digits let labs run side by side: 0xab gives the suffix 0000ab and the
    // hub qve0000abh. If the name is taken, ip fails and another suffix is tried, up to five
    // times.
    for (int attempt = 0; attempt < 5 && namespaces_.empty(); ++attempt) {
        char text[16];
        std::snprintf(text, sizeof text, "%06x", static_cast<unsigned>(random() & 0xffffff));
        suffix_ = text;
        hubNs_ = "qve" + suffix_ + "h";
        if (runCommand({"sh", "-c", sudo_ + "ip netns add " + hubNs_}, 5s).exitCode == 0)
            namespaces_.push_back(hubNs_);
    }
    if (namespaces_.empty()) {
        whyNot = "a network namespace";
        return false;
    }
    computerNs_ = "qve" + suffix_ + "c";
    phoneNs_ = "qve" + suffix_ + "p";
    for (const auto& ns : {computerNs_, phoneNs_}) {
        if (!shell(sudo_ + "ip netns add " + ns)) return false;
        // A name is recorded only once its namespace exists, so the destructor deletes nothing
        // this lab did not make.
        namespaces_.push_back(ns);
    }
    unsigned subnet = 1 + random() % 250;
    std::string net = "10.77." + std::to_string(subnet) + ".";
    computerAddress_ = net + "1";
    phoneAddress_ = net + "2";
    std::string ip = sudo_ + "ip ";
    // The veths are created inside their namespaces, so no name ever appears machine-wide.
    std::string links = ip + "-n " + hubNs_ + " link set lo up && " + ip + "-n " + hubNs_ +
                        " link add br0 type bridge && " + ip + "-n " + hubNs_ + " link set br0 up";
    for (const auto& [ns, port, address] : {std::tuple{computerNs_, std::string("c0"), computerAddress_},
                                            std::tuple{phoneNs_, std::string("p0"), phoneAddress_}}) {
        links += " && " + ip + "-n " + ns + " link set lo up && " + ip + "-n " + ns +
                 " link add eth0 type veth peer name " + port + " netns " + hubNs_ + " && " + ip + "-n " +
                 hubNs_ + " link set " + port + " master br0 up && " + ip + "-n " + ns + " addr add " +
                 address + "/24 broadcast + dev eth0 && " + ip + "-n " + ns + " link set eth0 up";
    }
    if (!shell(links)) return false;

    // Buses: one session bus with the keyring, one system bus per host.
    auto startBus = [&](const std::vector<std::string>& argv, const std::string& name) {
        services_.push_back(std::make_unique<LabProcess>(argv, root_ / (name + ".log")));
        return services_.back()->started();
    };
    // A started daemon may not be listening yet, so this asks the bus for the owner of a name
    // until it gets one, for about 10 seconds. A bus owns org.freedesktop.DBus itself, so asking
    // for that name tests the bus alone; any other name tests that its service has registered.
    auto answers = [&](const std::string& busVariable, const std::string& address, const std::string& flag,
                       const std::string& owner) {
        return waitUntil(
            [&] {
                return runCommand({"env", busVariable + "=" + address, "dbus-send", flag, "--print-reply",
                                   "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus.GetNameOwner", "string:" + owner},
                                  5s)
                           .exitCode == 0;
            },
            10s);
    };
    startBus({"dbus-daemon", "--session", "--address=" + sessionBus(), "--nofork", "--nopidfile"},
             "session-bus");
    for (Host host : {Host::computer, Host::phone}) {
        std::string name = host == Host::computer ? "computer-bus" : "phone-bus";
        std::string config = kSystemBusConfig;
        // 8 is the length of the placeholder.
        config.replace(config.find("@LISTEN@"), 8, systemBusOf(host));
        std::ofstream(root_ / (name + ".conf")) << config;
        startBus({"dbus-daemon", "--config-file=" + (root_ / (name + ".conf")).string(), "--nofork",
                  "--nopidfile"},
                 name);
    }
    for (Host host : {Host::computer, Host::phone}) {
        if (!answers("DBUS_SYSTEM_BUS_ADDRESS", systemBusOf(host), "--system", "org.freedesktop.DBus")) {
            whyNot = "a private system bus";
            return false;
        }
    }
    if (!answers("DBUS_SESSION_BUS_ADDRESS", sessionBus(), "--session", "org.freedesktop.DBus")) {
        whyNot = "a private session bus";
        return false;
    }
    // Home, runtime and XDG folders all point into the lab's folder, which keeps this keyring's
    // files apart from the user's own. The shell is there for the pipe: --unlock reads the
    // password from standard input, which LabProcess ties to /dev/null.
    services_.push_back(std::make_unique<LabProcess>(
        std::vector<std::string>{
            "env", "HOME=" + (root_ / "home").string(), "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
            "XDG_DATA_HOME=" + (root_ / "home/.local/share").string(),
            "XDG_CONFIG_HOME=" + (root_ / "home/.config").string(),
            "XDG_CACHE_HOME=" + (root_ / "home/.cache").string(), "DBUS_SESSION_BUS_ADDRESS=" + sessionBus(),
            "sh", "-c",
            "printf quorvel-lab-keyring | exec gnome-keyring-daemon --foreground --unlock "
            "--components=secrets"},
        root_ / "keyring.log"));
    if (!answers("DBUS_SESSION_BUS_ADDRESS", sessionBus(), "--session", "org.freedesktop.secrets")) {
        whyNot = "gnome-keyring on the lab's session bus";
        return false;
    }

    // The logind stand-in on the computer's bus, with one active session of this user.
    services_.push_back(std::make_unique<LabProcess>(
        std::vector<std::string>{"env", "DBUS_SYSTEM_BUS_ADDRESS=" + systemBusOf(Host::computer),
                                 "/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind",
                                 "--logfile", logindLog().string()},
        root_ / "logind-mock.log"));
    if (!answers("DBUS_SYSTEM_BUS_ADDRESS", systemBusOf(Host::computer), "--system",
                 "org.freedesktop.login1")) {
        whyNot = "the logind stand-in (python3-dbusmock)";
        return false;
    }
    // logind resolves the session "auto" to the caller's; the stand-in cannot, so it
    // holds one by that name too (this process may be in no real session).
    for (const char* session : {logindSession, "auto"}) {
        auto added = runCommand(
            {"env", "DBUS_SYSTEM_BUS_ADDRESS=" + systemBusOf(Host::computer), "dbus-send", "--system",
             "--print-reply", "--dest=org.freedesktop.login1", "/org/freedesktop/login1",
             "org.freedesktop.DBus.Mock.AddSession", std::string("string:") + session, "string:seat0",
             "uint32:" + std::to_string(::getuid()), "string:quorvel", "boolean:true"},
            10s);
        if (added.exitCode != 0) {
            whyNot = "a session in the logind stand-in: " + added.output;
            return false;
        }
    }
    return startAvahi(Host::computer, whyNot) && startAvahi(Host::phone, whyNot);
}

// Writes a configuration for one host and starts avahi in its namespace, tied to that host's
// system bus, then waits until the server reports itself running. That bus must already answer.
// The host name takes the first letter of the host and the lab's suffix, for example qvc0000ab for
// the computer.
bool NetworkLab::startAvahi(Host host, std::string& whyNot) {
    std::string name = host == Host::computer ? "computer" : "phone";
    auto config = root_ / ("avahi-" + name + ".conf");
    std::ofstream(config)
        << "[server]\nhost-name=qv" << name[0] << suffix_
        << "\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=eth0\nenable-dbus=yes\n"
           "ratelimit-interval-usec=1000000\nratelimit-burst=1000\n"
           "[wide-area]\nenable-wide-area=no\n[publish]\npublish-hinfo=no\n"
           "publish-workstation=no\npublish-addresses=yes\n[reflector]\nenable-reflector=no\n"
           "[rlimits]\n";
    // A private /run for each daemon: its pid file and socket never meet another's.
    services_.push_back(
        std::make_unique<LabProcess>(inside(host, {"DBUS_SYSTEM_BUS_ADDRESS=" + systemBusOf(host)},
                                            {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                                             "mount -t tmpfs -o mode=0755 tmpfs /run && mkdir "
                                             "/run/avahi-daemon && exec avahi-daemon -f \"$1\" "
                                             "--no-drop-root --no-chroot --no-rlimits --no-proc-title",
                                             "sh", config.string()}),
                                     root_ / ("avahi-" + name + ".log")));
    bool running = waitUntil(
        [&] {
            auto r = runCommand({"env", "DBUS_SYSTEM_BUS_ADDRESS=" + systemBusOf(host), "dbus-send",
                                 "--system", "--print-reply", "--dest=org.freedesktop.Avahi", "/",
                                 "org.freedesktop.Avahi.Server.GetState"},
                                5s);
            // State 2 is avahi's running state, reached once its host name is registered. Owning
            // the bus name alone would be too early a sign.
            return r.output.find("int32 2") != std::string::npos;
        },
        15s);
    if (!running) whyNot = "avahi-daemon in the " + name + "'s namespace";
    return running;
}

// Drops by chain policy in both directions on the phone. The links stay up and nothing is sent
// back, so the peers see silence rather than a closed connection.
bool NetworkLab::dropEverything() {
    // Faults do not add up: the table of an earlier one goes first. The result is ignored, since
    // the deletion fails when there was no fault.
    clearFaults();
    return run(Host::phone, {},
               {"nft",
                "add table inet qvlabfault { chain input { type filter hook input priority 0; policy drop; "
                "}; "
                "chain output { type filter hook output priority 0; policy drop; }; }"},
               10s)
               .exitCode == 0;
}

// Drops about the given share of packets, picked one by one. With 30, the numbers 0 to 29 out of 0
// to 99 drop a packet. Incoming and outgoing packets are drawn separately, so a request and its
// answer both pass in about 0.7 * 0.7 = 49% of cases.
bool NetworkLab::dropRandomly(int percent) {
    clearFaults();
    std::string rule = "numgen random mod 100 < " + std::to_string(percent) + " drop;";
    return run(Host::phone, {},
               {"nft", "add table inet qvlabfault { chain input { type filter hook input priority 0; " +
                           rule + " }; chain output { type filter hook output priority 0; " + rule + " }; }"},
               10s)
               .exitCode == 0;
}

// Deletes the table with both chains, which restores normal traffic. It returns false when no
// fault was set, because nft reports a missing table as an error.
bool NetworkLab::clearFaults() {
    return run(Host::phone, {}, {"nft", "delete table inet qvlabfault"}, 10s).exitCode == 0;
}

NetworkLab::~NetworkLab() {
    // Services first (avahi, buses), then the namespaces they lived in.
    for (auto it = services_.rbegin(); it != services_.rend(); ++it) (*it)->stop(SIGTERM, 3s);
    // Each process was stopped above, so the stop in its own destructor returns at once.
    services_.clear();
    for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it)
        runCommand({"sh", "-c", sudo_ + "ip netns delete " + *it}, 10s);
    // The root is empty if build ended before making the folder. Setting QUORVEL_E2E_KEEP to any
    // value, even an empty one, keeps the folder with its logs. The error code form stops a failed
    // removal from throwing out of the destructor.
    if (!root_.empty() && !std::getenv("QUORVEL_E2E_KEEP")) {
        std::error_code error;
        std::filesystem::remove_all(root_, error);
    }
}

}  // namespace quorvel::test
