/*
 * Exercises file replacement, temporary creation and umask handling on the real file system. The
 * fixture gives a test its own new directory under /tmp and deletes it afterwards with whatever is
 * left inside, so counting its entries shows whether a replacement left a temporary behind.
 */
#include "platform/linux/shared/replace_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace quorvel {
namespace {

class ReplaceFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this must be a writable array.
        char pattern[] = "/tmp/quorvel-replace-file-test.XXXXXX";
        directory = ::mkdtemp(pattern);
    }
    void TearDown() override { std::filesystem::remove_all(directory); }

    std::size_t entries() const {
        // Counts direct children only; "." and ".." are skipped and subfolders are not entered.
        return std::size_t(std::distance(std::filesystem::directory_iterator(directory), {}));
    }
    std::string read(const std::filesystem::path& path) const {
        std::ifstream in(path);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }

    std::filesystem::path directory;
};

TEST_F(ReplaceFile, WritesTheWholeTextWithTheModeAndLeavesNoTemporary) {
    const auto path = directory / "settings.json";
    ASSERT_TRUE(replaceFile(path, "first", 0600));
    ASSERT_TRUE(replaceFile(path, "second, longer", 0640));
    EXPECT_EQ(read(path), "second, longer");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    EXPECT_EQ(entries(), 1u);
}

TEST_F(ReplaceFile, AFailedRenameKeepsWhatWasThereAndRemovesTheTemporary) {
    const auto taken = directory / "folder";
    std::filesystem::create_directory(taken);
    // The unnamed stream closes at the semicolon, so the text is on disk before the replacement is
    // tried.
    std::ofstream(taken / "inside") << "kept";
    EXPECT_FALSE(replaceFile(taken, "text", 0600));
    EXPECT_NE(errno, 0);
    EXPECT_EQ(read(taken / "inside"), "kept");
    EXPECT_EQ(entries(), 1u);
}

TEST_F(ReplaceFile, TemporariesGetNamesNoOneCanPlaceFirst) {
    std::string first, second;
    const int a = createTemporaryBeside(directory / "x.mkv", first);
    const int b = createTemporaryBeside(directory / "x.mkv", second);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ::close(a);
    ::close(b);
    EXPECT_NE(first, second);
    // rfind from position 0 can match only at the start, making this a prefix test.
    EXPECT_EQ(std::filesystem::path(first).filename().string().rfind(".x.mkv.", 0), 0u) << first;
    EXPECT_EQ(std::filesystem::status(first).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(ReplaceFile, WithUmaskTakesTheProcesssMaskAway) {
    // The mask belongs to the whole process, so it is put back at the end; 0666 without the bits
    // of 027 is 0640.
    const mode_t saved = ::umask(027);
    EXPECT_EQ(withUmask(0666), mode_t(0640));
    ::umask(077);
    EXPECT_EQ(withUmask(0666), mode_t(0600));
    ::umask(saved);
}

}  // namespace
}  // namespace quorvel
