#pragma once

#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "kit/pairing/secret_store.h"

namespace quorvel {

// An in-memory secret store for tests. It records the calls it gets and can be told
// to fail the next update or add with a given status, to be locked (every call but
// unlock answers `locked`; unlock opens it or not, as told), or to be unreachable
// (every call answers one status).
class MemorySecretStore : public SecretStore {
public:
    std::int32_t copyMatching(const SecretStoreKey& key, Data& out) override;
    std::int32_t update(const SecretStoreKey& key, ByteView data) override;
    std::int32_t add(const SecretStoreKey& key, ByteView data) override;
    std::int32_t remove(const SecretStoreKey& key) override;
    std::int32_t unlock(const SecretStoreKey& key) override;
    std::optional<std::string> message(std::int32_t status) const override;

    // Test controls.
    void failNextUpdate(std::int32_t status);
    void failNextAdd(std::int32_t status);
    void setMessage(std::int32_t status, std::string text);
    // Locked: unlock() opens the store only when `unlockOpens`.
    void setLocked(bool locked, bool unlockOpens = false);
    // Every call (unlock too) answers `status`; 0 makes the store reachable again.
    void setUnreachable(std::int32_t status);
    std::size_t recordCount() const;
    std::vector<std::string> calls() const;  // "copyMatching", "update", "add", "remove", "unlock"
    std::vector<SecretStoreKey> keys() const;

private:
    using Key = std::tuple<std::string, std::string, bool, std::string>;
    static Key keyOf(const SecretStoreKey& key);

    mutable std::mutex mutex_;
    std::map<Key, std::pair<SecretStoreKey, Data>> records_;
    std::map<std::int32_t, std::string> messages_;
    std::vector<std::string> calls_;
    std::int32_t nextUpdateFailure_ = 0;
    std::int32_t nextAddFailure_ = 0;
    bool locked_ = false;
    bool unlockOpens_ = false;
    std::int32_t unreachable_ = 0;
};

}  // namespace quorvel
