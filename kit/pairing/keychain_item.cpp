/*
 * Binds one fixed key to a secret store and turns the store's status codes into optionals, lookups
 * or exceptions. Writing tries an update before an add, so an existing record is replaced in
 * place.
 */
#include "kit/pairing/keychain_item.h"

#include "kit/pairing/keychain_error.h"

namespace quorvel {

// An empty message counts as none: status -5 with "" reads "Keychain error -5: Unknown error".
KeychainError::KeychainError(std::int32_t status, std::optional<std::string> message)
    : status_(status),
      description_("Keychain error " + std::to_string(status) + ": " +
                   (message && !message->empty() ? *message : std::string("Unknown error"))) {}

KeychainItem::KeychainItem(std::shared_ptr<SecretStore> store, std::string service, std::string account,
                           std::optional<std::string> accessGroup)
    : store_(std::move(store)), key_{std::move(service), std::move(account), std::move(accessGroup)} {}

std::optional<Data> KeychainItem::read() const {
    Data out;
    if (store_->copyMatching(key_, out) != SecretStore::success) return std::nullopt;
    return out;
}

KeychainItem::Lookup KeychainItem::lookup() const {
    Lookup result;
    result.status = store_->copyMatching(key_, result.bytes);
    // Bytes go out only with success, even if the store filled some in before it failed.
    if (result.status != SecretStore::success) result.bytes.clear();
    return result;
}

std::int32_t KeychainItem::unlock() const {
    return store_->unlock(key_);
}

std::string KeychainItem::describe(std::int32_t status) const {
    return KeychainError(status, store_->message(status)).description();
}

void KeychainItem::write(ByteView data) const {
    const std::int32_t updated = store_->update(key_, data);
    if (updated == SecretStore::success) return;
    // Only a missing record leads on to the add; a locked one, for example, throws here.
    if (updated != SecretStore::itemNotFound) throw KeychainError(updated, store_->message(updated));
    const std::int32_t added = store_->add(key_, data);
    if (added != SecretStore::success) throw KeychainError(added, store_->message(added));
}

// The status is dropped, so callers cannot tell a deletion from a locked store.
void KeychainItem::remove() const {
    (void)store_->remove(key_);
}

}  // namespace quorvel
