#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kit/pairing/secret_store.h"
#include "kit/wire/bytes.h"

namespace quorvel {

// One generic-password record: service, account and an optional access group.
// It caches nothing; every call goes to the store.
class KeychainItem {
public:
    KeychainItem(std::shared_ptr<SecretStore> store, std::string service, std::string account,
                 std::optional<std::string> accessGroup = std::nullopt);

    const std::string& service() const { return key_.service; }
    const std::string& account() const { return key_.account; }
    const std::optional<std::string>& accessGroup() const { return key_.accessGroup; }

    // The stored bytes; nothing when there is no record or it cannot be read.
    std::optional<Data> read() const;

    // What a read found: the bytes with `SecretStore::success`, or the store's status.
    // Only `SecretStore::itemNotFound` says the record is truly absent; `locked` and
    // every other status say it could not be looked at.
    struct Lookup {
        std::int32_t status = SecretStore::success;
        Data bytes;
    };
    Lookup lookup() const;

    // Asks the store to unlock what holds the record, waiting for the user's answer
    // (see SecretStore::unlock); gives the store's status.
    std::int32_t unlock() const;

    // The text of a status of this item's store, as KeychainError describes it.
    std::string describe(std::int32_t status) const;

    // Update first; add only when the record does not exist. Throws KeychainError
    // with the failing call's status.
    void write(ByteView data) const;

    // Removes the record; a missing record is not an error. Never fails.
    void remove() const;

private:
    std::shared_ptr<SecretStore> store_;
    SecretStoreKey key_;
};

}  // namespace quorvel
