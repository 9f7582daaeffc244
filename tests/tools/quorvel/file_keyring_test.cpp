#include "tools/quorvel/file_keyring.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace quorvel {
namespace {

using ::testing::HasSubstr;

class SecretFile : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/quorvel-secret-file-test.XXXXXX";
        directory = ::mkdtemp(pattern);
    }
    void TearDown() override { std::filesystem::remove_all(directory); }

    static unsigned mode(const std::string& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 ? unsigned(info.st_mode & 0777) : 0;
    }

    std::string directory;
};

// Kept as ssh keeps its keys: the file 0600, its folder 0700 (even one that was
// there before with wider bits), and every change replaces the whole file.
TEST_F(SecretFile, KeepsSecretsInAFileOnlyTheUserCanRead) {
    const std::string folder = directory + "/config/quorvel";
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms(0755));
    FileKeyring keyring(folder + "/secrets.json");
    EXPECT_FALSE(keyring.lookup("aa11"));  // no file yet: nothing stored
    keyring.store("aa11", "Studio", Data(16, 0x5A));
    keyring.store("bb22", "Den", Data{0, 1, 2, 255});
    keyring.store("aa11", "Studio", Data(16, 0x5B));  // replaces
    EXPECT_EQ(mode(keyring.path()), 0600u);
    EXPECT_EQ(mode(folder), 0700u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);  // no temporary left

    FileKeyring again(keyring.path());  // another run finds them
    EXPECT_EQ(again.lookup("aa11"), Data(16, 0x5B));
    EXPECT_EQ(again.lookup("bb22"), (Data{0, 1, 2, 255}));
    again.remove("aa11");
    again.remove("aa11");  // a missing item is no error
    EXPECT_FALSE(again.lookup("aa11"));
    EXPECT_TRUE(again.lookup("bb22"));
}

TEST_F(SecretFile, AFileOthersCanReadOrThatDoesNotReadIsRefusedAndLeftAsItIs) {
    const std::string path = directory + "/secrets.json";
    FileKeyring keyring(path);
    keyring.store("aa11", "Studio", Data(16, 1));
    ::chmod(path.c_str(), 0644);
    try {
        keyring.lookup("aa11");
        ADD_FAILURE() << "a file others can read was trusted";
    } catch (const KeyringError& e) {
        EXPECT_THAT(e.what(), HasSubstr("chmod 600"));
    }
    EXPECT_THROW(keyring.store("bb22", "Den", Data(16, 2)), KeyringError);
    EXPECT_EQ(mode(path), 0644u);  // not rewritten

    std::ofstream(directory + "/broken.json") << "{\"secrets\": [1, 2]}";
    ::chmod((directory + "/broken.json").c_str(), 0600);
    EXPECT_THROW(FileKeyring(directory + "/broken.json").lookup("aa11"), KeyringError);
}

// A Secret Service that cannot be reached, or one that can.
class ScriptedKeyring : public MemoryKeyring {
public:
    bool reachable = false;
    bool locked = false;
    void store(const std::string& f, const std::string& l, ByteView s) override {
        check();
        MemoryKeyring::store(f, l, s);
    }
    std::optional<Data> lookup(const std::string& f) override {
        check();
        return MemoryKeyring::lookup(f);
    }
    void remove(const std::string& f) override {
        check();
        MemoryKeyring::remove(f);
    }

private:
    void check() const {
        if (locked) throw KeyringError("the keyring could not be read: it is locked");
        if (!reachable) throw KeyringUnavailable("Cannot autolaunch D-Bus without X11 $DISPLAY");
    }
};

TEST(FallbackKeyringTest, WithoutASecretServiceTheFileKeepsTheSecretAndSaysSoOnce) {
    auto service = std::make_shared<ScriptedKeyring>();
    auto file = std::make_shared<MemoryKeyring>();
    std::ostringstream notice;
    FallbackKeyring keyring(service, file, "~/.config/quorvel/secrets.json", &notice);
    keyring.store("aa11", "Studio", Data(16, 1));
    keyring.store("bb22", "Den", Data(16, 2));
    EXPECT_EQ(file->lookup("aa11"), Data(16, 1));
    EXPECT_EQ(notice.str(),
              "quorvel: there is no Secret Service here (Cannot autolaunch D-Bus without X11 $DISPLAY); the "
              "secret is kept in ~/.config/quorvel/secrets.json, which only you can read\n");
    EXPECT_EQ(keyring.lookup("aa11"), Data(16, 1));

    // Back on the desktop: the Secret Service answers first, the file is still read.
    service->reachable = true;
    service->MemoryKeyring::store("bb22", "Den", Data(16, 9));
    EXPECT_EQ(keyring.lookup("bb22"), Data(16, 9));
    EXPECT_EQ(keyring.lookup("aa11"), Data(16, 1));
    keyring.remove("aa11");
    EXPECT_FALSE(file->lookup("aa11"));

    // A locked keyring is the keyring's answer, not a missing one: no fallback.
    service->locked = true;
    EXPECT_THROW(keyring.store("cc33", "Lab", Data(16, 3)), KeyringError);
    EXPECT_FALSE(file->lookup("cc33"));
}

}  // namespace
}  // namespace quorvel
