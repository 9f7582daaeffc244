// scripts/install-deps run by a user who is not root, against stand-ins for the
// package tools and for sudo: nothing is installed for real.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/child_process.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void writeTool(const fs::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
}

std::string readAll(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A user without root and every package missing, against a sudo that resets the
// environment as Debian's does (env_reset: only a fixed PATH is kept) and an apt-get
// that records the front end it was given. A sudo that needs a password, with no
// terminal to ask on, is refused before apt-get runs instead of waiting for input.
TEST(InstallDepsTest, TheNoninteractiveFrontEndSurvivesSudo) {
    struct Case {
        const char* what;
        bool sudoNeedsPassword;
        int exitCode;
        std::string aptRuns;  // what apt-get recorded
        std::string says;     // part of what it prints (both streams)
    } cases[] = {
        {"passwordless sudo", false, 0, "-o noninteractive\n-o noninteractive\n", "installing"},
        {"sudo needs a password, no terminal", true, 1, "", "sudo cannot ask for a password"},
    };
    for (const auto& c : cases) {
        const fs::path root = fs::temp_directory_path() / ("install-deps-" + std::to_string(::getpid()));
        fs::create_directories(root / "bin");
        const fs::path seen = root / "apt-get.seen";
        writeTool(root / "bin/id", "echo 1000");
        writeTool(root / "bin/dpkg-query", "exit 1");
        // -n: never ask; it fails where a password would be needed.
        writeTool(root / "bin/sudo",
                  std::string("if [ \"$1\" = -n ]; then ") + (c.sudoNeedsPassword ? "exit 1" : "shift") +
                      "; fi\nexec env -i PATH=\"" + (root / "bin").string() + ":/usr/bin:/bin\" \"$@\"");
        writeTool(root / "bin/apt-get", "echo \"$1 ${DEBIAN_FRONTEND:-unset}\" >>'" + seen.string() + "'");

        const std::string script = std::string(QUORVEL_SOURCE_DIR) + "/scripts/install-deps";
        const test::ProcessResult r =
            test::runProcess({"env", "PATH=" + (root / "bin").string() + ":/usr/bin:/bin",
                              "DEBIAN_FRONTEND=", "sh", "-c", "exec \"$0\" 2>&1", script},
                             60s);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.what << ": " << r.output;
        // apt-get's first argument is its -o option; both runs (update, install) had it.
        EXPECT_EQ(readAll(seen), c.aptRuns) << c.what;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << c.what << ": " << r.output;
        fs::remove_all(root);
    }
}

}  // namespace
}  // namespace quorvel
