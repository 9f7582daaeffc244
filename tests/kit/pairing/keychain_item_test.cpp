/*
 * Runs KeychainItem against an in-memory store that records its calls and can be told to fail. A
 * write tries an update first and adds a record only when the update finds none, so the call log
 * shows which path was taken. The log grows over a test, while each test gets a fresh store from
 * the fixture.
 */
#include "kit/pairing/keychain_item.h"

#include <gtest/gtest.h>

#include "kit/pairing/keychain_error.h"
#include "platform/fake/memory_secret_store.h"
#include "tests/support/bytes_literal.h"

namespace quorvel {
namespace {

using test::bytesOf;
using Calls = std::vector<std::string>;

class KeychainItemTest : public ::testing::Test {
protected:
    // Declared before item, because members are initialised in this order and item is built from
    // the store.
    std::shared_ptr<MemorySecretStore> store = std::make_shared<MemorySecretStore>();
    KeychainItem item{store, "org.quorvel.Companion", "pairing-secret"};
};

TEST_F(KeychainItemTest, WriteCreatesThenReplacesInPlaceAndRemoveLeavesNothing) {
    EXPECT_EQ(item.read(), std::nullopt);
    item.write(bytesOf("first"));
    // The copyMatching comes from the read above; the write itself made the other two calls.
    EXPECT_EQ(store->calls(), (Calls{"copyMatching", "update", "add"}));
    EXPECT_EQ(item.read(), bytesOf("first"));

    item.write(bytesOf("second"));
    EXPECT_EQ(store->calls().back(), "update");  // no add once the record exists
    EXPECT_EQ(item.read(), bytesOf("second"));
    EXPECT_EQ(store->recordCount(), 1u);

    item.remove();
    EXPECT_EQ(item.read(), std::nullopt);
    item.remove();  // a missing record is no error
    EXPECT_EQ(store->recordCount(), 0u);
}

TEST_F(KeychainItemTest, AccessGroupIsPartOfTheKeyOnlyWhenPresent) {
    // Shares store, service and account with item, so the access group alone keeps the two records
    // apart.
    KeychainItem grouped{store, "org.quorvel.Companion", "pairing-secret", "group.org.quorvel"};
    item.write(bytesOf("plain"));
    grouped.write(bytesOf("grouped"));
    EXPECT_EQ(item.read(), bytesOf("plain"));
    EXPECT_EQ(grouped.read(), bytesOf("grouped"));
    std::vector<std::optional<std::string>> groups;
    for (const auto& key : store->keys()) groups.push_back(key.accessGroup);
    // The missing group has to reach the store as nullopt, not as an empty string.
    EXPECT_EQ(groups, (std::vector<std::optional<std::string>>{std::nullopt, "group.org.quorvel"}));
}

TEST_F(KeychainItemTest, FailuresCarryTheFailingCallsStatus) {
    store->setMessage(-25308, "User interaction is not allowed.");
    store->failNextUpdate(-25308);
    try {
        item.write(bytesOf("x"));
        FAIL() << "no error";
    } catch (const KeychainError& error) {
        EXPECT_EQ(error.status(), -25308);
        EXPECT_EQ(error.description(), "Keychain error -25308: User interaction is not allowed.");
    }
    // Checked before the next write, which would append its own calls to the log.
    EXPECT_EQ(store->calls(), (Calls{"update"}));  // no add after a real failure

    // The update failure is used up and no record exists, so this write gets past the update and
    // fails in the add. No message was set for -4242, hence the "Unknown error" text.
    store->failNextAdd(-4242);
    try {
        item.write(bytesOf("x"));
        FAIL() << "no error";
    } catch (const KeychainError& error) {
        EXPECT_EQ(error.status(), -4242);
        EXPECT_EQ(error.description(), "Keychain error -4242: Unknown error");
    }
    // Neither failed write may leave a record behind.
    EXPECT_EQ(item.read(), std::nullopt);
    EXPECT_EQ(KeychainError(7, std::nullopt).description(), "Keychain error 7: Unknown error");
}

}  // namespace
}  // namespace quorvel
