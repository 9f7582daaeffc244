#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kit/wire/bytes.h"

namespace quorvel {

// The key of one stored secret. `accessGroup` absent means the record carries no
// access-group attribute at all (not an empty one).
struct SecretStoreKey {
    std::string service;
    std::string account;
    std::optional<std::string> accessGroup;
    bool operator==(const SecretStoreKey&) const = default;
};

// A store that keeps small secrets outside ordinary files (the Secret Service on
// Linux, an in-memory map in tests). KeychainItem is its only user. Every call
// returns a 32-bit status: 0 for success, `itemNotFound` when the store is open and no
// record has the key, `locked` when the record (or the store that would hold it) is
// locked, anything else for a failure that `message` may describe.
class SecretStore {
public:
    static constexpr std::int32_t success = 0;
    static constexpr std::int32_t itemNotFound = -25300;
    static constexpr std::int32_t locked = -25308;

    virtual ~SecretStore() = default;

    // The bytes of the one record with exactly this key.
    virtual std::int32_t copyMatching(const SecretStoreKey& key, Data& out) = 0;
    // Replaces the bytes of an existing record in place; `itemNotFound` when there is none.
    virtual std::int32_t update(const SecretStoreKey& key, ByteView data) = 0;
    // Creates a record.
    virtual std::int32_t add(const SecretStoreKey& key, ByteView data) = 0;
    // Deletes the record(s) with this key.
    virtual std::int32_t remove(const SecretStoreKey& key) = 0;
    // Asks the user to unlock what holds the record (the store's own prompt) and waits,
    // for a bounded time, for the answer: `success` once it is open, `locked` when the
    // user declined or did not answer. A store without locks is always open. Never
    // called on the main thread: it may wait for a person.
    virtual std::int32_t unlock(const SecretStoreKey&) { return success; }
    // The store's text for a status it returned, if it has one.
    virtual std::optional<std::string> message(std::int32_t status) const = 0;
};

}  // namespace quorvel
