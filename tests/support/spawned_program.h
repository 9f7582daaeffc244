#pragma once

// A program started from a test or a benchmark with its standard output and error in one
// pipe, read as they come. Each piece read goes to received(), on the caller's thread;
// destruction kills and reaps a child still running. Header only, so that the benchmarks
// use it without the test libraries.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace quorvel::test {

class SpawnedProgram {
public:
    using Clock = std::chrono::steady_clock;

    // Starts `program` with `args` in this process's environment, the variables of
    // `extraEnv` ("NAME=value") replacing their namesakes. pid() is -1 when it did not start.
    SpawnedProgram(const std::string& program, std::vector<std::string> args,
                   const std::vector<std::string>& extraEnv) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            std::string name = entry.substr(0, entry.find('=') + 1);
            bool replaced = false;
            for (const auto& extra : extraEnv) replaced = replaced || extra.rfind(name, 0) == 0;
            if (!replaced) env.push_back(entry);
        }
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        std::vector<char*> envp, argv;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        args.insert(args.begin(), program);
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        started_ = Clock::now();
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_ = fds[0];
    }
    virtual ~SpawnedProgram() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }
    SpawnedProgram(const SpawnedProgram&) = delete;
    SpawnedProgram& operator=(const SpawnedProgram&) = delete;

    pid_t pid() const { return pid_; }
    Clock::time_point started() const { return started_; }
    // When the child was seen to have ended (by wait()).
    Clock::time_point ended() const { return ended_; }
    void signal(int number) { ::kill(pid_, number); }

    // Waits up to `timeout` for the end, reading the output meanwhile (waiting at most
    // `readEvery` for each piece); the exit status, or -1 for a signal or time-out.
    int wait(std::chrono::milliseconds timeout, std::chrono::milliseconds readEvery) {
        auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                ended_ = Clock::now();
                while (readSome(std::chrono::milliseconds(10))) {
                }
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            readSome(readEvery);
        }
        return -1;
    }

protected:
    // Reads one piece of output, waiting up to `timeout` for it; false when nothing came
    // (time-out or end of output).
    bool readSome(std::chrono::milliseconds timeout) {
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, int(timeout.count())) <= 0) return false;
        char buffer[4096];
        ssize_t n = ::read(out_, buffer, sizeof buffer);
        if (n <= 0) return false;
        received(std::string_view(buffer, std::size_t(n)));
        return true;
    }
    virtual void received(std::string_view piece) = 0;

private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool exited_ = false;
    Clock::time_point started_, ended_;
};

}  // namespace quorvel::test
