#pragma once

// UserDefaults in one small JSON object file, by default
// $XDG_CONFIG_HOME/quorvel/defaults.json (~/.config when XDG_CONFIG_HOME is unset).
// Read once when created; every change rewrites the file atomically (a temporary file
// in the same folder, flushed, then renamed over the old one), so a crash never leaves
// a half-written store. A file that does not parse is set aside as defaults.json.bad
// on the first write instead of being overwritten. A folder that cannot hold the file
// (a read-only file system, no permission) is logged with its cause when the store is
// created, and again at each failed write. Thread-safe.

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/user_defaults.h"

namespace quorvel {

class JsonUserDefaults final : public UserDefaults {
public:
    explicit JsonUserDefaults(std::filesystem::path file = defaultPath());

    static std::filesystem::path defaultPath();
    const std::filesystem::path& path() const { return path_; }

    std::optional<bool> boolForKey(const std::string& key) const override;
    std::optional<std::string> stringForKey(const std::string& key) const override;
    std::optional<std::uint32_t> uint32ForKey(const std::string& key) const override;
    bool setBool(const std::string& key, bool value) override;
    bool setString(const std::string& key, const std::string& value) override;
    bool setUInt32(const std::string& key, std::uint32_t value) override;
    bool remove(const std::string& key) override;

private:
    bool store(const std::string& key, nlohmann::json value);
    bool writeLocked();
    // Creates the store's folder when missing; the reason it cannot hold the file.
    std::error_code prepareFolder() const;

    std::filesystem::path path_;
    mutable std::mutex mutex_;
    nlohmann::json values_ = nlohmann::json::object();
    bool unreadable_ = false;
};

}  // namespace quorvel
