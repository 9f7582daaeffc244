/*
 * Checks the desktop entry that XdgAutostartLoginItem writes, reads and removes, and the lock file
 * that InstanceLock holds. The fixture gives each test a new temporary folder, and the tests place
 * their files under it. Some go through registerItem and unregisterItem and then look at the disk;
 * another writes the entry itself, as a desktop would, and asks only isEnabled.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/linux/freedesktop/instance_lock.h"
#include "platform/linux/freedesktop/xdg_autostart_login_item.h"

namespace quorvel {
namespace {

class XdgAutostartTest : public ::testing::Test {
protected:
    XdgAutostartTest() {
        char pattern[] = "/tmp/quorvel-autostart.XXXXXX";
        const char* base = std::getenv("QUORVEL_TEST_ROOT");
        // mkdtemp replaces the X characters in place, so it needs this writable string and not a
        // literal.
        std::string dirPattern = base ? std::string(base) + "/autostart.XXXXXX" : pattern;
        root = ::mkdtemp(dirPattern.data());
    }
    ~XdgAutostartTest() override {
        std::error_code error;
        // Owner rights come back first, so that a folder left unwritable can still be emptied. The
        // error_code overloads report failures without throwing out of the destructor.
        std::filesystem::permissions(root, std::filesystem::perms::owner_all, error);
        std::filesystem::remove_all(root, error);
    }
    static std::string read(const std::filesystem::path& file) {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::filesystem::path root;
};

TEST_F(XdgAutostartTest, RegisteringWritesTheEntryAndUnregisteringRemovesIt) {
    auto file = root / "config" / "autostart" / "org.quorvel.Companion.desktop";
    XdgAutostartLoginItem item(file, "/usr/bin/quorvel-companion");
    EXPECT_FALSE(item.isEnabled());
    // Neither config nor autostart exists yet, so registering has to make both folders.
    ASSERT_TRUE(item.registerItem());
    EXPECT_TRUE(item.isEnabled());
    std::string text = read(file);
    // rfind from position 0 can match only at the start, so the group header must open the file.
    // The leading newline in the searches below ties each key to the start of a line: "TryExec="
    // would not pass for "Exec=".
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
    EXPECT_NE(text.find("\nExec=/usr/bin/quorvel-companion\n"), std::string::npos);
    EXPECT_NE(text.find("\nIcon=org.quorvel.Companion\n"), std::string::npos);
    // No temporary file stays behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
    ASSERT_TRUE(item.unregisterItem());
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(item.isEnabled());
    EXPECT_TRUE(item.unregisterItem());  // already gone: not an error
}

TEST_F(XdgAutostartTest, AnEntrySwitchedOffByTheDesktopCountsAsDisabled) {
    struct Case {
        const char* extra;
        bool enabled;
    };
    auto file = root / "org.quorvel.Companion.desktop";
    // Hidden=true counts only in the [Desktop Entry] group, so the last case, with the key under
    // [Other], stays enabled.
    for (Case c : {Case{"", true}, Case{"Hidden=true\n", false}, Case{"Hidden=false\n", true},
                   Case{"X-GNOME-Autostart-enabled=false\n", false}, Case{"[Other]\nHidden=true\n", true}}) {
        SCOPED_TRACE(c.extra);
        // The temporary stream truncates the file, then closes at the end of the statement, so
        // isEnabled reads this case's text in full.
        std::ofstream(file) << "[Desktop Entry]\nType=Application\nExec=x\n" << c.extra;
        EXPECT_EQ(XdgAutostartLoginItem(file, "x").isEnabled(), c.enabled);
    }
}

TEST_F(XdgAutostartTest, AFolderThatCannotBeMadeFailsTheRegistration) {
    // The autostart folder would have to live inside a plain file: nothing can be written.
    std::ofstream(root / "plain") << "x";
    XdgAutostartLoginItem item(root / "plain" / "autostart" / "org.quorvel.Companion.desktop", "x");
    EXPECT_FALSE(item.registerItem());
    EXPECT_FALSE(item.isEnabled());
}

TEST_F(XdgAutostartTest, ExecValuesAreQuotedWhereThePathNeedsIt) {
    struct Case {
        const char* path;
        const char* exec;
    };
    // A percent sign starts a field code in Exec and is doubled, without quotes. The dollar sign
    // needs quotes and a backslash, which the entry's own string escaping doubles: the file holds
    // two backslashes before it.
    for (Case c :
         {Case{"/usr/bin/quorvel-companion", "/usr/bin/quorvel-companion"},
          Case{"/opt/My Apps/quorvel", "\"/opt/My Apps/quorvel\""},
          Case{"/opt/100%/quorvel", "/opt/100%%/quorvel"}, Case{"/opt/a$b/q", "\"/opt/a\\\\$b/q\""}}) {
        EXPECT_EQ(XdgAutostartLoginItem::execValue(c.path), c.exec) << c.path;
    }
}

TEST_F(XdgAutostartTest, OnlyOneInstanceLockIsHeldAtATime) {
    auto file = root / "run" / "quorvel-companion.lock";
    // Starts as true so that the successful acquire has to set it to false.
    bool held = true;
    auto first = InstanceLock::acquire(file, &held);
    ASSERT_TRUE(first);
    EXPECT_FALSE(held);
    // The second attempt comes from the same process, so the lock must conflict there too, which
    // fcntl record locks would not do.
    auto second = InstanceLock::acquire(file, &held);
    EXPECT_FALSE(second);
    EXPECT_TRUE(held);
    first.reset();
    EXPECT_TRUE(InstanceLock::acquire(file, &held));
}

}  // namespace
}  // namespace quorvel
