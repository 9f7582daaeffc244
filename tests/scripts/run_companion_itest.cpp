// scripts/run-companion on a machine without a display: the private session it starts,
// seen by a stand-in companion that reports its screen and exits.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/child_process.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(RunCompanionTest, APrivateSessionIsOneFullHdScreen) {
    const fs::path build = fs::temp_directory_path() / ("run-companion-" + std::to_string(::getpid()));
    fs::create_directories(build / "Quorvel_Companion");
    const fs::path companion = build / "Quorvel_Companion/quorvel-companion";
    std::ofstream(companion)
        << "#!/bin/sh\n"
           "xwininfo -root | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print \"screen \" w \"x\" h}'\n"
           "xrandr --listmonitors | head -n1\n";
    fs::permissions(companion, fs::perms::owner_all);

    const std::string script = std::string(QUORVEL_SOURCE_DIR) + "/scripts/run-companion";
    const test::ProcessResult r =
        test::runProcess({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", script, build.string()}, 60s);
    fs::remove_all(build);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // One 1920x1080 screen with one monitor: the whole of it is what the phone sees.
    EXPECT_NE(r.output.find("screen 1920x1080"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Monitors: 1"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace quorvel
