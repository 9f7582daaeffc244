#pragma once

// Persistent per-user settings ("allowsUnlock", "displayID", "commandKey", ...), the
// small key-value store the rest of the program reads and writes by key. A key that
// is absent, or holds a value of another type, reads as none.

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel {

class UserDefaults {
public:
    virtual ~UserDefaults() = default;

    virtual std::optional<bool> boolForKey(const std::string& key) const = 0;
    virtual std::optional<std::string> stringForKey(const std::string& key) const = 0;
    virtual std::optional<std::uint32_t> uint32ForKey(const std::string& key) const = 0;

    // Stores the value and writes the store through; a failed write keeps the value in
    // memory and returns false.
    virtual bool setBool(const std::string& key, bool value) = 0;
    virtual bool setString(const std::string& key, const std::string& value) = 0;
    virtual bool setUInt32(const std::string& key, std::uint32_t value) = 0;
    virtual bool remove(const std::string& key) = 0;
};

}  // namespace quorvel
