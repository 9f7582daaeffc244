/*
 * The typed getters all go through get(), which looks the key up and checks the type held there.
 * The setters and remove() change the map directly under the same mutex and report success each
 * time.
 */
#include "platform/fake/memory_user_defaults.h"

namespace quorvel {

template <class T>
std::optional<T> MemoryUserDefaults::get(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto found = values_.find(key);
    if (found == values_.end()) return std::nullopt;
    // A value stored as another type counts as absent and is not converted: after setUInt32 with
    // 1, boolForKey gives nullopt, not true.
    if (const T* value = std::get_if<T>(&found->second)) return *value;
    return std::nullopt;
}

std::optional<bool> MemoryUserDefaults::boolForKey(const std::string& key) const {
    return get<bool>(key);
}
std::optional<std::string> MemoryUserDefaults::stringForKey(const std::string& key) const {
    return get<std::string>(key);
}
std::optional<std::uint32_t> MemoryUserDefaults::uint32ForKey(const std::string& key) const {
    return get<std::uint32_t>(key);
}

bool MemoryUserDefaults::setBool(const std::string& key, bool value) {
    std::lock_guard lock(mutex_);
    values_[key] = value;
    return true;
}

bool MemoryUserDefaults::setString(const std::string& key, const std::string& value) {
    std::lock_guard lock(mutex_);
    values_[key] = value;
    return true;
}

bool MemoryUserDefaults::setUInt32(const std::string& key, std::uint32_t value) {
    std::lock_guard lock(mutex_);
    values_[key] = value;
    return true;
}

bool MemoryUserDefaults::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    values_.erase(key);
    // Succeeds also when the key was not there.
    return true;
}

}  // namespace quorvel
