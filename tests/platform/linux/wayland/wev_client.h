#pragma once

// wev (a Wayland client that prints every event it gets) for the input tests, started
// in the current session with its output in a file.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

namespace quorvel::test {

using namespace std::chrono_literals;

class Wev {
public:
    explicit Wev(const std::filesystem::path& dir) : log_(dir / "wev.log") {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // Line-buffered, so each event is in the file as soon as wev prints it.
        char* argv[] = {const_cast<char*>("stdbuf"), const_cast<char*>("-oL"), const_cast<char*>("wev"),
                        nullptr};
        if (posix_spawnp(&pid_, "stdbuf", &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Wev() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }
    std::string text() const {
        std::ifstream in(log_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Waits until the output holds `needle` (at most `timeout`).
    bool waitFor(const std::string& needle, std::chrono::milliseconds timeout = 5s) const {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (text().find(needle) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    // Whether wev runs and its window is mapped (configured) within `timeout`.
    bool waitForWindow(std::chrono::milliseconds timeout) const {
        return started() && waitFor("configure", timeout);
    }

private:
    std::filesystem::path log_;
    pid_t pid_ = -1;
};

}  // namespace quorvel::test
