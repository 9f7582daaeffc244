#pragma once

// A small private LAN for end-to-end tests: three network namespaces of this run (a hub
// holding a bridge, a "computer" for the companion and a "phone" for the client), each end
// joined to the bridge by a veth pair, with an avahi-daemon of its own in the computer and
// in the phone (each on a private system bus, so discovery crosses the link as on a real
// network), a logind stand-in on the computer's bus, and a session bus with an unlocked
// gnome-keyring shared by both. Every name carries a suffix unique to the run; every
// process is a child of the test, bounded in time, and ends with the lab.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace quorvel::test {

// A command's exit code and its standard output and error, interleaved as written.
struct CommandResult {
    int exitCode = -1;  // -1 when it was killed at its timeout or did not start
    std::string output;
};

// A long-running child whose output (stdout and stderr) goes to a log file; killed and
// reaped by stop() or the destructor.
class LabProcess {
public:
    LabProcess(const std::vector<std::string>& argv, std::filesystem::path logFile);
    ~LabProcess();
    LabProcess(const LabProcess&) = delete;
    LabProcess& operator=(const LabProcess&) = delete;

    bool started() const { return pid_ > 0; }
    int pid() const { return pid_; }
    // The exit code once the child has ended on its own (128+signal when killed).
    std::optional<int> exited();
    // Waits up to `timeout` for the end; the exit code, or nullopt while it still runs.
    std::optional<int> waitExit(std::chrono::milliseconds timeout);
    // Sends `signal`, waits up to `grace` and kills it if it still runs.
    void stop(int signal = 15, std::chrono::milliseconds grace = std::chrono::milliseconds(5000));
    std::string output() const;
    // Waits until the output from byte `from` on matches `pattern`; the match, if any.
    std::optional<std::smatch> waitFor(const std::string& pattern, std::chrono::milliseconds timeout,
                                       std::size_t from = 0);
    std::size_t outputSize() const;

private:
    int pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path log_;
    std::string matched_;
};

class NetworkLab {
public:
    // Builds the lab; nullptr and the reason when this machine cannot (no root, a tool missing).
    static std::unique_ptr<NetworkLab> create(std::string& whyNot);
    ~NetworkLab();
    NetworkLab(const NetworkLab&) = delete;
    NetworkLab& operator=(const NetworkLab&) = delete;

    enum class Host { computer, phone };

    const std::filesystem::path& root() const { return root_; }
    const std::string& suffix() const { return suffix_; }
    std::string namespaceOf(Host host) const { return host == Host::computer ? computerNs_ : phoneNs_; }
    std::string addressOf(Host host) const {
        return host == Host::computer ? computerAddress_ : phoneAddress_;
    }
    // DBUS_SYSTEM_BUS_ADDRESS of the host's private system bus.
    std::string systemBusOf(Host host) const;
    std::string sessionBus() const { return "unix:path=" + (root_ / "session-bus").string(); }
    std::filesystem::path logindLog() const { return root_ / "logind-calls.log"; }
    // The computer's host name (its own UTS namespace), which is also the companion's name.
    std::string computerName() const { return "qvc" + suffix_; }
    static constexpr const char* logindSession = "qtest";

    // `argv` run inside the host's namespace with exactly `env` added to this process's
    // environment (DISPLAY and the bus addresses are replaced, not inherited).
    std::vector<std::string> inside(Host host, const std::vector<std::string>& env,
                                    const std::vector<std::string>& argv) const;
    CommandResult run(Host host, const std::vector<std::string>& env, const std::vector<std::string>& argv,
                      std::chrono::milliseconds timeout, const std::string& input = {}) const;
    // As inside(), but `argv` runs as this process's user, as a person's programs do: the
    // lab's buses and keyring are this user's, and a root process is refused by them.
    std::vector<std::string> userCommand(Host host, const std::vector<std::string>& env,
                                         const std::vector<std::string>& argv) const;

    // The companion's command line inside the computer, run as this process's user: its
    // own mount namespace shows the computer's veth as a wired adapter (what a real LAN
    // interface looks like to it).
    std::vector<std::string> companionCommand(const std::vector<std::string>& env,
                                              const std::vector<std::string>& argv) const;

    // Network faults on the phone's side (nftables in its namespace): every packet
    // dropped, or `percent` of them at random; clearFaults() ends either.
    bool dropEverything();
    bool dropRandomly(int percent);
    bool clearFaults();

private:
    NetworkLab() = default;
    bool build(std::string& whyNot);
    bool startAvahi(Host host, std::string& whyNot);

    std::filesystem::path root_;
    std::string suffix_;
    std::string sudo_;  // rootShellPrefix(): "sudo -n " when not root
    std::string hubNs_, computerNs_, phoneNs_;
    std::string computerAddress_, phoneAddress_;
    std::vector<std::string> namespaces_;
    std::vector<std::unique_ptr<LabProcess>> services_;
};

// Runs `argv` (no namespace) with a bounded wait; stdout and stderr together.
CommandResult runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                         const std::string& input = {});

}  // namespace quorvel::test
