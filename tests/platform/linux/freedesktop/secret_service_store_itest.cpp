/*
 * Writes, replaces and removes secrets through KeychainItem over a SecretServiceStore, and
 * compares what the items read back with what the secret-tool command finds in the keyring. Both
 * tests share one store between two items of the same service and account, one plain and one with
 * an access group, and check that they remain separate records. The process id in the service name
 * keeps concurrent runs apart. The order of writes matters, since a search by service and account
 * alone matches both records.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "kit/pairing/keychain_item.h"
#include "platform/linux/freedesktop/secret_service_store.h"
#include "tests/support/bytes_literal.h"
#include "tests/support/command_output.h"
#include "tests/support/services.h"

namespace quorvel {
namespace {

using test::bytesOf;
using test::run;

// Items the Secret Service holds for this service and account, whatever their other attributes.
int itemCount(const std::string& service) {
    const std::string listing =
        run("secret-tool search --all service '" + service + "' account pairing-secret 2>&1");
    int count = 0;
    // One match per listed item. Output without the text, an error message included, counts as 0.
    for (std::size_t at = listing.find("label = "); at != std::string::npos;
         at = listing.find("label = ", at + 1))
        ++count;
    return count;
}

TEST(SecretServiceStoreTest, ReadWriteReplaceDeleteAgainstTheRealKeyring) {
    QUORVEL_REQUIRE_SERVICE(std::getenv("QUORVEL_TEST_KEYRING") != nullptr, "an unlocked Secret Service");
    const std::string service = "org.quorvel.Companion.test" + std::to_string(getpid());
    auto store = std::make_shared<SecretServiceStore>();
    const KeychainItem item(store, service, "pairing-secret");
    const KeychainItem grouped(store, service, "pairing-secret", "group.org.quorvel");

    EXPECT_EQ(item.read(), std::nullopt);

    // The bytes run 0, 17, 34 up to 15 * 17 = 255, so the very first one is zero and would cut the
    // secret short if it were handled as C text.
    Data secret(16);
    for (std::size_t i = 0; i < secret.size(); ++i)
        secret[i] = static_cast<std::uint8_t>(i * 17);  // holds a zero byte
    item.write(secret);
    EXPECT_EQ(item.read(), secret);
    EXPECT_EQ(itemCount(service), 1);

    item.write(bytesOf("replaced"));
    EXPECT_EQ(item.read(), bytesOf("replaced"));
    EXPECT_EQ(itemCount(service), 1);
    // Looked up while the plain record is the only match; once the grouped one exists, these two
    // attributes no longer pick out a single record.
    EXPECT_EQ(run("secret-tool lookup service '" + service + "' account pairing-secret"), "replaced");

    // Another access group is another record; it does not shadow the plain one.
    EXPECT_EQ(grouped.read(), std::nullopt);
    grouped.write(bytesOf("grouped"));
    EXPECT_EQ(grouped.read(), bytesOf("grouped"));
    EXPECT_EQ(item.read(), bytesOf("replaced"));
    EXPECT_EQ(itemCount(service), 2);

    item.remove();
    EXPECT_EQ(item.read(), std::nullopt);
    EXPECT_EQ(grouped.read(), bytesOf("grouped"));
    // The plain record is already gone: removing it again must neither throw nor take the grouped
    // one.
    item.remove();
    grouped.remove();
    EXPECT_EQ(grouped.read(), std::nullopt);
    EXPECT_EQ(itemCount(service), 0);
}

// The record without an access group is created beside one that has a group,
// never over it, and holds empty bytes as well as any others.
TEST(SecretServiceStoreTest, PlainRecordIsAddedBesideAGroupedOne) {
    QUORVEL_REQUIRE_SERVICE(std::getenv("QUORVEL_TEST_KEYRING") != nullptr, "an unlocked Secret Service");
    const std::string service = "org.quorvel.Companion.beside" + std::to_string(getpid());
    auto store = std::make_shared<SecretServiceStore>();
    const KeychainItem item(store, service, "pairing-secret");
    const KeychainItem grouped(store, service, "pairing-secret", "group.org.quorvel");

    grouped.write(bytesOf("grouped"));
    item.write(bytesOf("plain"));
    EXPECT_EQ(grouped.read(), bytesOf("grouped"));
    EXPECT_EQ(item.read(), bytesOf("plain"));
    EXPECT_EQ(itemCount(service), 2);

    // Empty bytes are a stored value, so read() must return an empty Data here and not nullopt.
    item.write(Data{});
    EXPECT_EQ(item.read(), Data{});
    EXPECT_EQ(grouped.read(), bytesOf("grouped"));

    item.remove();
    grouped.remove();
    EXPECT_EQ(itemCount(service), 0);
}

}  // namespace
}  // namespace quorvel
