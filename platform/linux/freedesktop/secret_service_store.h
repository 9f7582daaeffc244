#pragma once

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
// and the error's own text is kept as that status's message.
class SecretServiceStore : public SecretStore {
public:
    std::int32_t copyMatching(const SecretStoreKey& key, Data& out) override;
    std::int32_t update(const SecretStoreKey& key, ByteView data) override;
    std::int32_t add(const SecretStoreKey& key, ByteView data) override;
    std::int32_t remove(const SecretStoreKey& key) override;
    std::optional<std::string> message(std::int32_t status) const override;

    // Used by the implementation to remember the text of a status it returned.
    void remember(std::int32_t status, std::string text);

private:
    mutable std::mutex mutex_;
    std::map<std::int32_t, std::string> messages_;
};

}  // namespace quorvel
