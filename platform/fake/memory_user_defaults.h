/*
 * Holds settings in a mutex-guarded map from key to a variant of bool, string or 32-bit number. A
 * key has one value at a time, so setting it as another type hides it from the getter of the first
 * type.
 */
#pragma once

// UserDefaults kept in memory, for tests. Thread-safe.

#include <map>
#include <mutex>
#include <variant>

#include "platform/user_defaults.h"

namespace quorvel {

class MemoryUserDefaults final : public UserDefaults {
public:
    std::optional<bool> boolForKey(const std::string& key) const override;
    std::optional<std::string> stringForKey(const std::string& key) const override;
    std::optional<std::uint32_t> uint32ForKey(const std::string& key) const override;
    bool setBool(const std::string& key, bool value) override;
    bool setString(const std::string& key, const std::string& value) override;
    bool setUInt32(const std::string& key, std::uint32_t value) override;
    bool remove(const std::string& key) override;

private:
    // Defined in the .cpp, which is enough because the getters that instantiate it are there too.
    template <class T>
    std::optional<T> get(const std::string& key) const;

    mutable std::mutex mutex_;
    std::map<std::string, std::variant<bool, std::string, std::uint32_t>> values_;
};

}  // namespace quorvel
