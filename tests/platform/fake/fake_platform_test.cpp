#include "platform/fake/fake_platform.h"

#include <gtest/gtest.h>

#include "kit/pairing/keychain_item.h"
#include "tests/support/bytes_literal.h"

namespace quorvel {
namespace {

using test::bytesOf;

// Code under test gets only the view; each view member must be the very fake the
// test holds, or a test would set up one object and read another.
TEST(FakePlatformTest, EveryViewMemberIsTheFakeTheTestHolds) {
    FakePlatform fakes;
    const Platform platform = fakes.platform();
    struct Member {
        const char* name;
        const void* view;
        const void* fake;
    };
    const Member members[] = {
        {"events", platform.events.get(), fakes.events.get()},
        {"screenCapture", platform.screenCapture.get(), fakes.screenCapture.get()},
        {"compression", platform.compression.get(), fakes.compression.get()},
        {"fileSystem", platform.fileSystem.get(), fakes.fileSystem.get()},
        {"defaults", platform.defaults.get(), fakes.defaults.get()},
        {"secrets", platform.secrets.get(), fakes.secrets.get()},
        {"uptime", platform.uptime.get(), fakes.uptime.get()},
        {"hostClock", platform.hostClock.get(), fakes.hostClock.get()},
        {"audioCapture", platform.audioCapture.get(), fakes.audioCapture.get()},
        {"advertiser", platform.advertiser.get(), fakes.advertiser.get()},
        {"interfaces", platform.interfaces.get(), fakes.interfaces.get()},
        {"system", platform.system.get(), fakes.system.get()},
        {"clipboard", platform.clipboard.get(), fakes.clipboard.get()},
        {"mainThread", platform.mainThread.get(), fakes.mainThread.get()},
        {"permissions", platform.permissions.get(), fakes.permissions.get()},
        {"loginItem", platform.loginItem.get(), fakes.loginItem.get()},
        {"displays", platform.displays.get(), fakes.displays.get()},
        {"computerName", platform.computerName.get(), fakes.computerName.get()},
    };
    for (const Member& m : members) {
        EXPECT_NE(m.fake, nullptr) << m.name;
        EXPECT_EQ(m.view, m.fake) << m.name;
    }
    EXPECT_EQ(platform.qrEncoder, nullptr);  // no fake: tests that draw a code bring the real one
    // A second view shares the same fakes, and outlives a copy of the bundle.
    EXPECT_EQ(fakes.platform().events, platform.events);
    // A member replaced or reset before the view is taken is what the view shows.
    fakes.loginItem.reset();
    EXPECT_EQ(fakes.platform().loginItem, nullptr);
}

TEST(FakePlatformTest, WhatTheViewDoesShowsInTheFakes) {
    FakePlatform fakes;
    const Platform platform = fakes.platform();

    MouseEvent move;
    move.location = {10, 20};
    ASSERT_TRUE(platform.events->postMouseEvent(move));
    EXPECT_EQ(fakes.events->mouseEvents(), std::vector<MouseEvent>{move});

    ASSERT_TRUE(platform.defaults->setString("commandKey", "super"));
    EXPECT_EQ(fakes.defaults->stringForKey("commandKey"), "super");

    // The item gets only the view's secret store, so the record counted below must have gone
    // through it.
    KeychainItem item{platform.secrets, "org.quorvel.Companion", "pairing-secret"};
    item.write(bytesOf("secret"));
    EXPECT_EQ(fakes.secrets->recordCount(), 1u);

    std::error_code error;
    EXPECT_EQ(platform.fileSystem->downloadsDirectory(error), fakes.fileSystem->downloadsPath);

    // Starting values are read and not assumed; only the differences are tested.
    const double before = platform.uptime->now();
    const std::uint64_t micros = platform.hostClock->nowMicros();
    fakes.uptime->advance(2.5);
    fakes.hostClock->advance(1500);
    EXPECT_DOUBLE_EQ(platform.uptime->now(), before + 2.5);
    EXPECT_EQ(platform.hostClock->nowMicros(), micros + 1500);

    // Set after the view was made, so it takes effect only if both share one object.
    fakes.compression->failCreation = true;
    EXPECT_EQ(platform.compression->makeSession(64, 64, true), nullptr);
}

}  // namespace
}  // namespace quorvel
