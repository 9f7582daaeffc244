/*
 * Keeps secrets in an ordered map and answers with status codes, under one mutex. Each store
 * operation logs its name first, then checks for the unreachable status and then for the lock, so
 * refused calls show up in the log too. Update and add next use up a planned failure, and only
 * then are the records touched.
 */
#include "platform/fake/memory_secret_store.h"

#include <utility>

namespace quorvel {

// The has_value() flag keeps a key without an access group apart from one whose group equals the
// fallback text.
MemorySecretStore::Key MemorySecretStore::keyOf(const SecretStoreKey& key) {
    return {key.service, key.account, key.accessGroup.has_value(), key.accessGroup.value_or("")};
}

std::int32_t MemorySecretStore::copyMatching(const SecretStoreKey& key, Data& out) {
    std::lock_guard lock(mutex_);
    calls_.push_back("copyMatching");
    if (unreachable_) return unreachable_;
    if (locked_) return locked;
    const auto it = records_.find(keyOf(key));
    if (it == records_.end()) return itemNotFound;
    // Reached only on success; on every earlier return `out` keeps what the caller had in it.
    out = it->second.second;
    return success;
}

std::int32_t MemorySecretStore::update(const SecretStoreKey& key, ByteView data) {
    std::lock_guard lock(mutex_);
    calls_.push_back("update");
    if (unreachable_) return unreachable_;
    if (locked_) return locked;
    // Reading the planned failure also clears it: after failNextUpdate(5), one update returns 5
    // and changes nothing, and the next proceeds normally. A call turned away above as unreachable
    // or locked does not use it up.
    if (const auto failure = std::exchange(nextUpdateFailure_, 0)) return failure;
    const auto it = records_.find(keyOf(key));
    if (it == records_.end()) return itemNotFound;
    it->second.second.assign(data.begin(), data.end());
    return success;
}

std::int32_t MemorySecretStore::add(const SecretStoreKey& key, ByteView data) {
    std::lock_guard lock(mutex_);
    calls_.push_back("add");
    if (unreachable_) return unreachable_;
    if (locked_) return locked;
    if (const auto failure = std::exchange(nextAddFailure_, 0)) return failure;
    // try_emplace leaves an existing record as it was, so add never overwrites; new data for a
    // known key has to go through update().
    const auto [it, inserted] = records_.try_emplace(keyOf(key), key, Data(data.begin(), data.end()));
    return inserted ? success : -25299;  // a record with this key already exists
}

std::int32_t MemorySecretStore::remove(const SecretStoreKey& key) {
    std::lock_guard lock(mutex_);
    calls_.push_back("remove");
    if (unreachable_) return unreachable_;
    if (locked_) return locked;
    return records_.erase(keyOf(key)) > 0 ? success : itemNotFound;
}

std::int32_t MemorySecretStore::unlock(const SecretStoreKey&) {
    std::lock_guard lock(mutex_);
    calls_.push_back("unlock");
    if (unreachable_) return unreachable_;
    if (locked_ && unlockOpens_) locked_ = false;
    return locked_ ? locked : success;
}

// Looks only at the texts given to setMessage(); it is not logged, and being locked or unreachable
// does not affect it.
std::optional<std::string> MemorySecretStore::message(std::int32_t status) const {
    std::lock_guard lock(mutex_);
    const auto it = messages_.find(status);
    if (it == messages_.end()) return std::nullopt;
    return it->second;
}

void MemorySecretStore::failNextUpdate(std::int32_t status) {
    std::lock_guard lock(mutex_);
    nextUpdateFailure_ = status;
}

void MemorySecretStore::failNextAdd(std::int32_t status) {
    std::lock_guard lock(mutex_);
    nextAddFailure_ = status;
}

void MemorySecretStore::setMessage(std::int32_t status, std::string text) {
    std::lock_guard lock(mutex_);
    messages_[status] = std::move(text);
}

void MemorySecretStore::setLocked(bool locked, bool unlockOpens) {
    std::lock_guard lock(mutex_);
    locked_ = locked;
    unlockOpens_ = unlockOpens;
}

void MemorySecretStore::setUnreachable(std::int32_t status) {
    std::lock_guard lock(mutex_);
    unreachable_ = status;
}

std::size_t MemorySecretStore::recordCount() const {
    std::lock_guard lock(mutex_);
    return records_.size();
}

std::vector<std::string> MemorySecretStore::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<SecretStoreKey> MemorySecretStore::keys() const {
    std::lock_guard lock(mutex_);
    std::vector<SecretStoreKey> out;
    // Returns the full keys stored beside the data, ordered by service, account and access group
    // rather than by insertion.
    for (const auto& [k, v] : records_) out.push_back(v.first);
    return out;
}

}  // namespace quorvel
