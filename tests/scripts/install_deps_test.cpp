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

TEST(InstallDepsTest, TheNoninteractiveFrontEndSurvivesSudo) {
    const fs::path root = fs::temp_directory_path() / ("install-deps-" + std::to_string(::getpid()));
    fs::create_directories(root / "bin");
    const fs::path seen = root / "apt-get.seen";
    // A user without root; every package missing; a sudo that resets the environment as
    // Debian's does (env_reset: only a fixed PATH is kept); an apt-get that records the
    // front end it was given.
    writeTool(root / "bin/id", "echo 1000");
    writeTool(root / "bin/dpkg-query", "exit 1");
    writeTool(root / "bin/sudo", "exec env -i PATH=\"" + (root / "bin").string() + ":/usr/bin:/bin\" \"$@\"");
    writeTool(root / "bin/apt-get", "echo \"$1 ${DEBIAN_FRONTEND:-unset}\" >>'" + seen.string() + "'");

    const std::string script = std::string(QUORVEL_SOURCE_DIR) + "/scripts/install-deps";
    const test::ProcessResult r = test::runProcess(
        {"env", "PATH=" + (root / "bin").string() + ":/usr/bin:/bin", "DEBIAN_FRONTEND=", script}, 60s);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    // apt-get's first argument is its -o option; both runs (update, install) had it.
    EXPECT_EQ(readAll(seen), "-o noninteractive\n-o noninteractive\n");
    fs::remove_all(root);
}

}  // namespace
}  // namespace quorvel
