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
