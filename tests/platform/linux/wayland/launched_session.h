#pragma once

// A private session of services for the Wayland integration tests, started by one of
// the launchers here (sway-session.sh: headless sway, PipeWire and the portals;
// gnome-session.sh and kde-session.sh: GNOME and KDE Plasma headless; portal-mock.sh:
// a stand-in RemoteDesktop portal): its variables are exported into
// this process, and it stops when the object goes (closing the launcher's input).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/services.h"

namespace quorvel::test {

// A file of this test program (below $QUORVEL_TEST_ROOT when set), and the one
// beside it with ".err" appended, removed when the object goes. Declared before the
// session that writes them, so they go after it.
struct ScratchFile {
    std::string path;
    explicit ScratchFile(const std::string& prefix) {
        static int n = 0;
        const char* root = std::getenv("QUORVEL_TEST_ROOT");
        path = (std::filesystem::path(root ? root : "/tmp") /
                (prefix + std::to_string(getpid()) + "-" + std::to_string(n++)))
                   .string();
    }
    ~ScratchFile() {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        std::filesystem::remove(path + ".err", ignored);
    }
};

class LaunchedSession {
public:
    enum class State { ready, unavailable, unsupported };

    // A headless sway (with PipeWire and the portals when `portal`).
    static LaunchedSession sway(bool portal) {
        return LaunchedSession("sway-session.sh", portal ? "--portal" : "");
    }

    // Runs `script` (of this folder) with its environment file and `args`, and waits
    // at most 150 s for it: the scripts give each of their daemons its own start-up
    // budget (up to 120 s together, on a loaded machine), and say which one did not come.
    LaunchedSession(const std::string& script, const std::string& args) {
        const char* root = std::getenv("QUORVEL_TEST_ROOT");
        dir_ = std::filesystem::path(root ? root : "/tmp") /
               ("wayland-test-" + std::to_string(getpid()) + "-" + std::to_string(counter()++));
        std::filesystem::create_directories(dir_);
        envFile_ = (dir_ / "session.env").string();
        const std::string command = std::string(QUORVEL_SOURCE_DIR) + "/tests/platform/linux/wayland/" +
                                    script + " '" + envFile_ + "' " + args + " 2>'" +
                                    (dir_ / "launcher.log").string() + "'";
        launcher_ = popen(command.c_str(), "w");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
        state_ = State::unavailable;
        reason_ = "the session did not start within 150 s";
        while (launcher_ && std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(envFile_);
            std::string line;
            std::vector<std::pair<std::string, std::string>> vars;
            bool done = false;
            while (std::getline(in, line)) {
                if (line == "READY") {
                    for (const auto& [k, v] : vars) setenv(k.c_str(), v.c_str(), 1);
                    state_ = State::ready;
                    done = true;
                } else if (line.starts_with("UNAVAILABLE ")) {
                    reason_ = line.substr(12);
                    done = true;
                } else if (line.starts_with("UNSUPPORTED ")) {
                    state_ = State::unsupported;
                    reason_ = line.substr(12);
                    done = true;
                } else if (auto eq = line.find('='); eq != std::string::npos) {
                    vars.emplace_back(line.substr(0, eq), line.substr(eq + 1));
                }
            }
            if (done) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    LaunchedSession(LaunchedSession&& other) noexcept
        : dir_(std::move(other.dir_)),
          envFile_(std::move(other.envFile_)),
          launcher_(std::exchange(other.launcher_, nullptr)),
          state_(other.state_),
          reason_(std::move(other.reason_)) {}
    ~LaunchedSession() {
        if (launcher_) pclose(launcher_);
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }

    State state() const { return state_; }
    const std::string& reason() const { return reason_; }
    const std::filesystem::path& dir() const { return dir_; }

    // Runs a swaymsg command on this session; its output.
    static std::string swaymsg(const std::string& args) {
        std::string out;
        if (FILE* p = popen(("swaymsg " + args + " 2>&1").c_str(), "r")) {
            char buf[4096];
            std::size_t n;
            while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
            pclose(p);
        }
        return out;
    }

private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    std::filesystem::path dir_;
    std::string envFile_;
    FILE* launcher_ = nullptr;
    State state_ = State::unavailable;
    std::string reason_;
};

// At the top of a test: skips when this machine cannot run the session at all, and
// otherwise fails under QUORVEL_REQUIRE_SERVICES=1 when it did not start.
#define QUORVEL_REQUIRE_SESSION(session, what)                                                       \
    do {                                                                                             \
        if ((session).state() == ::quorvel::test::LaunchedSession::State::unsupported)               \
            GTEST_SKIP() << "no " << what << " here: " << (session).reason();                        \
        QUORVEL_REQUIRE_SERVICE((session).state() == ::quorvel::test::LaunchedSession::State::ready, \
                                std::string(what) + " (" + (session).reason() + ")");                \
    } while (0)

}  // namespace quorvel::test
