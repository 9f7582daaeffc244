#pragma once

#include <chrono>
#include <map>
#include <mutex>

#include "kit/pairing/secret_store.h"

namespace quorvel {

// The Secret Service (gnome-keyring, KWallet, ...) through libsecret. One item per
// key with the string attributes "service", "account" and, only when present,
// "accessGroup"; an item whose attributes hold more than the key is another key's.
// Failures map to 32-bit statuses by error domain:
//   -26000 - code  libsecret's own errors (locked, no such object, ...)
//   -27000 - code  D-Bus errors (no service on the bus, access denied, ...)
//   -28000 - code  GIO errors (cancelled, timed out, ...)
//   -29000 - code  anything else
// and the error's own text is kept as that status's message. No call but unlock()
// prompts: a locked item, or a locked default collection that shows no match, reads
// and stores as `locked`, never as a missing item.
class SecretServiceStore : public SecretStore {
public:
    // `unlockTimeout` bounds how long unlock() waits for the user at the prompt.
    explicit SecretServiceStore(std::chrono::milliseconds unlockTimeout = std::chrono::minutes(2));

    std::int32_t copyMatching(const SecretStoreKey& key, Data& out) override;
    std::int32_t update(const SecretStoreKey& key, ByteView data) override;
    std::int32_t add(const SecretStoreKey& key, ByteView data) override;
    std::int32_t remove(const SecretStoreKey& key) override;
    // Unlocks the locked items with this key or, when there are none, the locked default
    // collection, through the Secret Service's prompt.
    std::int32_t unlock(const SecretStoreKey& key) override;
    std::optional<std::string> message(std::int32_t status) const override;

    // Used by the implementation to remember the text of a status it returned.
    void remember(std::int32_t status, std::string text);

private:
    std::chrono::milliseconds unlockTimeout_;
    mutable std::mutex mutex_;
    std::map<std::int32_t, std::string> messages_;
};

}  // namespace quorvel
