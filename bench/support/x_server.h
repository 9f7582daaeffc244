#pragma once

// A private Xvfb for a benchmark. Header only.
//
// Xvfb started with -displayfd takes the lowest display number whose abstract socket
// (@/tmp/.X11-unix/X<n>) it can bind, keeps no lock file, and unlinks and binds the
// socket file /tmp/.X11-unix/X<n> whatever was there. Abstract sockets belong to a network
// namespace; the socket files are shared by all of them. So every X server must be started
// in the same network namespace as the others on the machine (scripts/test-env's, the
// other benchmarks'): from there its number is never one in use, and clients inside a
// private namespace still reach it through its socket file. startXServer starts it in the
// caller's namespace; a benchmark that runs in a namespace of its own starts its servers
// before it enters it.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::bench {

struct XServer {
    pid_t pid = -1;
    std::string display;  // ":<n>"
};

// Ends `server` (SIGTERM, SIGKILL after 5 s) and waits for it; nothing when it never started.
inline void stopXServer(XServer& server) {
    if (server.pid <= 0) return;
    ::kill(server.pid, SIGTERM);
    for (int i = 0; i < 50; ++i) {
        if (::waitpid(server.pid, nullptr, WNOHANG) == server.pid) {
            server.pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(server.pid, SIGKILL);
    ::waitpid(server.pid, nullptr, 0);
    server.pid = -1;
}

// Starts `Xvfb -displayfd` with one screen of `size` ("1920x1080", 24 bits) and `extra`
// arguments, on `cores` (none: this process's own), its output appended to `log`
// (/dev/null when empty). Returns once the server accepts connections (it has written its
// number), or none after 10 s or when it ended first (then nothing of it is left). The
// server gets SIGTERM when the thread that started it ends, so a benchmark that dies
// leaves no X server behind. Call it before starting threads of your own (it forks).
inline std::optional<XServer> startXServer(const std::string& size, const std::vector<int>& cores,
                                           const std::vector<std::string>& extra, const std::string& log) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    std::vector<std::string> argv = {"Xvfb", "-displayfd", "3", "-screen", "0", size + "x24"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const std::string out = log.empty() ? "/dev/null" : log;
    const pid_t parent = ::getpid();
    XServer server;
    server.pid = ::fork();
    if (server.pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return std::nullopt;
    }
    if (server.pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(1);
        if (!cores.empty()) {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (int c : cores) CPU_SET(c, &set);
            ::sched_setaffinity(0, sizeof set, &set);
        }
        const int logFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        const int nullFd = ::open("/dev/null", O_RDONLY);
        if (logFd < 0 || nullFd < 0) ::_exit(1);
        ::dup2(nullFd, 0);
        ::dup2(logFd, 1);
        ::dup2(logFd, 2);
        ::dup2(fds[1], 3);  // dup2 clears close-on-exec on the copy
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    char number[16] = {};
    std::size_t filled = 0;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (filled < sizeof number - 1 && std::memchr(number, '\n', filled) == nullptr) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
        pollfd p{fds[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) break;
        const ssize_t n = ::read(fds[0], number + filled, sizeof number - 1 - filled);
        if (n <= 0) break;  // it ended before it was ready
        filled += std::size_t(n);
    }
    ::close(fds[0]);
    if (std::memchr(number, '\n', filled) == nullptr) {
        stopXServer(server);
        return std::nullopt;
    }
    server.display = ":" + std::string(number, std::strcspn(number, "\n"));
    return server;
}

}  // namespace quorvel::bench
