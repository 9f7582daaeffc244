// What the packages ship beside the programs passes the validators that software
// centres and desktops apply: the AppStream metainfo and the desktop entry.

#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/child_process.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

TEST(Packaging, MetainfoAndDesktopEntryValidate) {
    const std::string dir = std::string(QUORVEL_SOURCE_DIR) + "/packaging/";
    const auto metainfo = test::runProcess(
        {"sh", "-c",
         "appstreamcli validate --no-net --explain " + dir + "org.quorvel.Companion.metainfo.xml 2>&1"},
        60s);
    EXPECT_EQ(metainfo.exitCode, 0) << metainfo.output;
    const auto desktop = test::runProcess(
        {"sh", "-c", "desktop-file-validate " + dir + "org.quorvel.Companion.desktop 2>&1"}, 60s);
    EXPECT_EQ(desktop.exitCode, 0) << desktop.output;
    EXPECT_EQ(desktop.output, "");
}

}  // namespace
}  // namespace quorvel
