/*
 * Exercises the JSON settings store on real files: what survives a reopen, how unusable values and
 * unparsable content read, and what is logged when saving is impossible. The fixture gives each
 * test a fresh temporary folder and a store path inside it whose parent does not exist yet.
 * Persistence is checked through a second store on the same path, because the first could answer
 * from memory. The tests about logging install a recording sink before they construct the store,
 * since construction itself may log, and remove it before they check the lines.
 */
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/vfs.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "kit/log/log.h"
#include "platform/linux/freedesktop/json_user_defaults.h"
#include "tests/support/recording_log.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

class JsonUserDefaultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the unique name over the trailing X characters, so the pattern must be a
        // mutable string.
        std::string pattern = (fs::temp_directory_path() / "quorvel-defaults-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        file = folder / "quorvel" / "defaults.json";
    }
    void TearDown() override { fs::remove_all(folder); }

    std::string contents(const fs::path& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    fs::path folder, file;
};

TEST_F(JsonUserDefaultsTest, ValuesSurviveAReopenAndKeepTheirTypes) {
    {
        JsonUserDefaults defaults(file);
        EXPECT_FALSE(defaults.boolForKey("allowsUnlock"));
        EXPECT_TRUE(defaults.setBool("allowsUnlock", true));
        // 4294967295 is 2^32 - 1, the largest value of the type; a detour through a signed 32-bit
        // number would not bring it back.
        EXPECT_TRUE(defaults.setUInt32("displayID", 4294967295u));
        EXPECT_TRUE(defaults.setString("commandKey", "super"));
    }
    JsonUserDefaults reopened(file);
    EXPECT_EQ(reopened.boolForKey("allowsUnlock"), true);
    EXPECT_EQ(reopened.uint32ForKey("displayID"), 4294967295u);
    EXPECT_EQ(reopened.stringForKey("commandKey"), "super");
    // A value of another type reads as none.
    EXPECT_FALSE(reopened.stringForKey("allowsUnlock"));
    EXPECT_FALSE(reopened.boolForKey("displayID"));
    EXPECT_TRUE(reopened.remove("commandKey"));
    EXPECT_FALSE(JsonUserDefaults(file).stringForKey("commandKey"));
    // Written atomically: no temporary file is left beside the store.
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(file.parent_path())) ++entries;
    EXPECT_EQ(entries, 1);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::others_read, fs::perms::none);
}

TEST_F(JsonUserDefaultsTest, NumbersOutOfRangeReadAsNone) {
    fs::create_directories(file.parent_path());
    // -1 is below the range, 4294967296 is 2^32 and so one past its end, and 1.5 is not whole. The
    // 7 shows that bad neighbours do not spoil a good value.
    std::ofstream(file) << R"({"a": -1, "b": 4294967296, "c": 1.5, "d": 7})";
    JsonUserDefaults defaults(file);
    EXPECT_FALSE(defaults.uint32ForKey("a"));
    EXPECT_FALSE(defaults.uint32ForKey("b"));
    EXPECT_FALSE(defaults.uint32ForKey("c"));
    EXPECT_EQ(defaults.uint32ForKey("d"), 7u);
}

TEST_F(JsonUserDefaultsTest, AnUnreadableFileIsSetAsideNotLost) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "{not json";
    JsonUserDefaults defaults(file);
    EXPECT_FALSE(defaults.boolForKey("allowsUnlock"));
    EXPECT_TRUE(defaults.setBool("allowsUnlock", false));
    fs::path aside = file;
    aside += ".bad";
    EXPECT_EQ(contents(aside), "{not json");
    // The getter's result can be empty, and empty does not equal false, so this proves that a
    // stored false was read back.
    EXPECT_EQ(JsonUserDefaults(file).boolForKey("allowsUnlock"), false);
}

TEST_F(JsonUserDefaultsTest, AFolderThatCannotBeMadeIsReportedWithItsCauseAtTheStart) {
    // sysfs refuses new folders (EPERM, even to root): the stand-in for a settings folder
    // on a read-only file system, which the creation of the folder meets first.
    struct ::statfs info {};
    // The type check matters where /sys is an ordinary directory: the folder could then be created
    // there and the expected failure would not occur.
    if (::statfs("/sys", &info) != 0 || info.f_type != SYSFS_MAGIC) GTEST_SKIP() << "no sysfs at /sys";
    auto log = std::make_shared<test::RecordingLog>();
    setLogSink(log);
    const fs::path unwritable = "/sys/quorvel-settings-test/quorvel/defaults.json";
    JsonUserDefaults defaults(unwritable);
    // Taken before setBool, which logs a line of its own, so that the constructor's message can be
    // checked alone.
    const std::vector<std::string> atStart = log->lines();
    EXPECT_FALSE(defaults.setBool("allowsUnlock", true));
    setLogSink(nullptr);
    EXPECT_EQ(defaults.boolForKey("allowsUnlock"), true);  // kept in memory
    EXPECT_EQ(atStart,
              std::vector<std::string>{"defaults: the settings cannot be saved in "
                                       "/sys/quorvel-settings-test/quorvel: Operation not permitted"});
    ASSERT_EQ(log->lines().size(), 2u);
    EXPECT_EQ(log->lines()[1], "defaults: cannot write the settings: Operation not permitted");
}

TEST_F(JsonUserDefaultsTest, AWritableFolderSaysNothingAtTheStart) {
    auto log = std::make_shared<test::RecordingLog>();
    setLogSink(log);
    JsonUserDefaults defaults(file);
    EXPECT_TRUE(defaults.setBool("allowsUnlock", true));
    setLogSink(nullptr);
    EXPECT_EQ(log->lines(), std::vector<std::string>{});
}

TEST_F(JsonUserDefaultsTest, DefaultPathFollowsXdgConfigHome) {
    ::setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
    EXPECT_EQ(JsonUserDefaults::defaultPath(), file);
}

}  // namespace
}  // namespace quorvel
