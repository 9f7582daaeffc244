/*
 * Starts helper programs with posix_spawn and ends them again as whole process groups. spawn()
 * wires up the standard descriptors, builds the environment and hands back a Child, which the
 * caller must stop(). stop() ends and reaps the process, closes the pipe and resets both fields to
 * -1, so a second call does nothing.
 */
#include "bench/glass_to_glass_bench/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace quorvel::bench {

using namespace std::chrono_literals;

void Child::stop() {
    // The group id equals pid because spawn() asks for a new group, so the negated value signals
    // descendants too.
    if (pid > 0) {
        ::kill(-pid, SIGTERM);
        for (int i = 0; i < 50; ++i) {
            if (::waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                break;
            }
            std::this_thread::sleep_for(100ms);
        }
        if (pid > 0) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
    if (out >= 0) ::close(out);
    out = -1;
}

Child spawn(std::vector<std::string> argv, const std::vector<std::string>& env, const std::string& log,
            bool pipeOut, int extraFd) {
    Child child;
    int fds[2] = {-1, -1};
    if (pipeOut && ::pipe2(fds, O_CLOEXEC) != 0) return child;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // dup2 leaves the copy on fd 1 open across exec, while O_CLOEXEC closes the original pipe ends
    // there.
    if (pipeOut)
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (log + ".err").c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    if (extraFd >= 0) posix_spawn_file_actions_adddup2(&actions, extraFd, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        // The name keeps its '=', so overriding HOME= does not also drop HOMEPAGE=.
        std::string entry = *e, name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const auto& x : env) replaced = replaced || x.rfind(name, 0) == 0;
        if (!replaced) environment.push_back(entry);
    }
    environment.insert(environment.end(), env.begin(), env.end());
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // envp points into the strings of environment, so that vector must be complete before this
    // loop.
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawnp(&child.pid, args[0], &actions, &attributes, args.data(), envp.data()) != 0)
        child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (pipeOut) {
        ::close(fds[1]);
        child.out = fds[0];
    }
    return child;
}

// A file that cannot be opened reads as empty, so a caller can poll for a log that does not exist
// yet.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace quorvel::bench
