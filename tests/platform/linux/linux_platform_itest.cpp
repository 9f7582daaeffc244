/*
 * Builds whole Platform objects with makeLinuxPlatform and checks which services they contain.
 * With a real display and session bus, each service is also put to a small use, so a pointer that
 * is merely non-null is not enough. Other tests take the display or the settings store away and
 * check what remains or what is used instead. The settings go to a temporary folder except where
 * the standard path itself is being tested.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "kit/dispatch/clocks.h"
#include "platform/linux/freedesktop/json_user_defaults.h"
#include "platform/linux/linux_platform.h"
#include "tests/support/bytes_literal.h"
#include "tests/support/services.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using test::bytesOf;

class LinuxPlatformTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "quorvel-platform-XXXXXX").string();
        // On failure the test body is skipped, and folder stays empty because it is assigned only
        // afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }
    void TearDown() override { fs::remove_all(folder); }

    fs::path folder;
};

TEST_F(LinuxPlatformTest, BuildsWorkingServicesForTheTestSession) {
    const char* display = std::getenv("DISPLAY");
    QUORVEL_REQUIRE_SERVICE(display != nullptr, "an X display");
    QUORVEL_REQUIRE_SERVICE(std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr, "a session bus");

    auto defaults = std::make_shared<JsonUserDefaults>(folder / "defaults.json");
    LinuxPlatformOptions options;
    options.defaults = defaults;
    // Names X11 outright, so the result does not depend on the type of session the test was
    // started from.
    options.session = SessionEnvironment{"x11", "", display};
    const Platform platform = makeLinuxPlatform(options);

    ASSERT_TRUE(platform.events);
    EXPECT_TRUE(platform.events->canPostInput());
    EXPECT_FALSE(platform.events->activeDisplayBounds().empty());

    ASSERT_TRUE(platform.screenCapture);
    const auto displays = platform.screenCapture->shareableDisplays();
    ASSERT_FALSE(displays.empty());
    const auto mainID = platform.screenCapture->mainDisplayID();
    // The capture service must agree with itself: the main display has to be one of those it
    // offers for sharing.
    EXPECT_TRUE(std::any_of(displays.begin(), displays.end(), [&](auto& d) { return d.id == mainID; }));

    ASSERT_TRUE(platform.compression);
    // Asks for a small 64 by 64 session, since a compression service may exist and still be unable
    // to start one.
    EXPECT_TRUE(platform.compression->makeSession(64, 64, true));

    ASSERT_TRUE(platform.fileSystem);
    std::error_code error;
    const fs::path partial = platform.fileSystem->partialDirectory(error);
    EXPECT_FALSE(error) << error.message();
    EXPECT_TRUE(fs::is_directory(partial));

    EXPECT_EQ(platform.defaults, defaults);  // the store given is the one handed out

    ASSERT_TRUE(platform.secrets);
    // The process number keeps runs that share a secret store from meeting each other's entry.
    const SecretStoreKey key{"org.quorvel.Companion.test", "platform-" + std::to_string(::getpid()), {}};
    // Stops the test on failure, because the read and the removal below need this entry.
    ASSERT_EQ(platform.secrets->add(key, bytesOf("secret")), SecretStore::success);
    Data stored;
    EXPECT_EQ(platform.secrets->copyMatching(key, stored), SecretStore::success);
    EXPECT_EQ(stored, bytesOf("secret"));
    // Takes the entry out again, as the secret store lies outside the temporary folder that
    // TearDown deletes.
    EXPECT_EQ(platform.secrets->remove(key), SecretStore::success);

    ASSERT_TRUE(platform.uptime);
    ASSERT_TRUE(platform.hostClock);
    const auto first = platform.hostClock->nowMicros();
    // Equality is allowed because both readings can fall within the same microsecond.
    EXPECT_GE(platform.hostClock->nowMicros(), first);
    EXPECT_GT(platform.uptime->now(), 0);
}

// Without a display the display-bound services are left null, and everything else is
// still built: the program runs headless instead of stopping.
TEST_F(LinuxPlatformTest, WithoutADisplayOnlyTheDisplayServicesAreMissing) {
    struct Case {
        const char* name;
        SessionEnvironment session;
    };
    // The rows fail at different points. The first names no display at all, while the last names
    // one, so its absence shows only when a connection is tried.
    const Case cases[] = {
        {"no DISPLAY", {"", "", ""}},
        {"Wayland without XWayland", {"wayland", "wayland-0", ""}},
        {"a display nobody serves", {"x11", "", ":64999"}},
    };
    for (const Case& c : cases) {
        LinuxPlatformOptions options;
        // A store is supplied so that these rows stay away from the user's own settings file.
        options.defaults = std::make_shared<JsonUserDefaults>(folder / "defaults.json");
        options.session = c.session;
        const Platform platform = makeLinuxPlatform(options);
        EXPECT_FALSE(platform.events) << c.name;
        EXPECT_FALSE(platform.screenCapture) << c.name;
        EXPECT_TRUE(platform.compression) << c.name;
        EXPECT_TRUE(platform.fileSystem) << c.name;
        EXPECT_TRUE(platform.defaults) << c.name;
        EXPECT_TRUE(platform.secrets) << c.name;
        EXPECT_TRUE(platform.uptime && platform.hostClock) << c.name;
    }
}

TEST_F(LinuxPlatformTest, WithoutAGivenStoreTheSettingsFileIsTheStandardOne) {
    LinuxPlatformOptions options;
    // An empty session keeps displays out of this test. options.defaults is left unset, which is
    // the case being tested.
    options.session = SessionEnvironment{};
    const Platform platform = makeLinuxPlatform(options);
    // On a pointer, dynamic_cast gives null for any other store type, so the assertion below stops
    // the test before path() is called.
    auto* json = dynamic_cast<JsonUserDefaults*>(platform.defaults.get());
    ASSERT_NE(json, nullptr);
    EXPECT_EQ(json->path(), JsonUserDefaults::defaultPath());
}

}  // namespace
}  // namespace quorvel
