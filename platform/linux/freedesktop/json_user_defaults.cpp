/*
 * Keeps the settings as one JSON object in memory and mirrors it to a file. The constructor loads
 * the file into values_, and the getters answer from that copy alone, giving nothing for a missing
 * key or a value of another type. Setters and remove change the copy, then pass the whole object
 * to writeLocked, which does not lock by itself and so must be called with mutex_ held.
 */
#include "platform/linux/freedesktop/json_user_defaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "kit/log/log.h"
#include "platform/linux/freedesktop/xdg_config_home.h"
#include "platform/linux/shared/replace_file.h"

namespace quorvel {

namespace {

constexpr std::string_view kCategory = "defaults";

}  // namespace

std::filesystem::path JsonUserDefaults::defaultPath() {
    const auto config = xdgConfigHome();
    // Without a config home the store goes below the temporary directory, so a path always comes
    // back unless temp_directory_path() itself throws.
    const std::filesystem::path base = config ? *config : std::filesystem::temp_directory_path();
    return base / "quorvel" / "defaults.json";
}

JsonUserDefaults::JsonUserDefaults(std::filesystem::path file) : path_(std::move(file)) {
    // Said at the start, with the real cause, rather than at the first change the user
    // makes (and then as the missing folder the failed creation leaves).
    if (const std::error_code error = prepareFolder()) {
        log(LogLevel::error, kCategory,
            "the settings cannot be saved in " + path_.parent_path().string() + ": " + error.message());
    }
    std::ifstream in(path_, std::ios::binary);
    if (!in) return;  // no store yet
    std::stringstream text;
    text << in.rdbuf();
    // The false argument turns a syntax error into a discarded value instead of an exception.
    // is_object() rejects that, and also valid JSON of another kind such as [1, 2]; an empty file
    // ends up there too.
    nlohmann::json parsed = nlohmann::json::parse(text.str(), nullptr, false);
    if (parsed.is_object()) {
        values_ = std::move(parsed);
    } else {
        unreadable_ = true;
        log(LogLevel::error, kCategory,
            "the settings file " + path_.string() + " is not a JSON object; starting empty");
    }
}

std::optional<bool> JsonUserDefaults::boolForKey(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto found = values_.find(key);
    if (found == values_.end() || !found->is_boolean()) return std::nullopt;
    return found->get<bool>();
}

std::optional<std::string> JsonUserDefaults::stringForKey(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto found = values_.find(key);
    if (found == values_.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

std::optional<std::uint32_t> JsonUserDefaults::uint32ForKey(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto found = values_.find(key);
    if (found == values_.end() || !found->is_number_integer()) return std::nullopt;
    // The parser stores non-negative integers as unsigned and negative ones as signed, so both
    // forms are range-checked: 4294967296 fails here, -1 fails below, and 3.0 was already refused
    // as a float.
    if (found->is_number_unsigned()) {
        auto value = found->get<std::uint64_t>();
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        return static_cast<std::uint32_t>(value);
    }
    auto value = found->get<std::int64_t>();
    if (value < 0 || value > std::int64_t{std::numeric_limits<std::uint32_t>::max()}) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

bool JsonUserDefaults::setBool(const std::string& key, bool value) {
    return store(key, value);
}
bool JsonUserDefaults::setString(const std::string& key, const std::string& value) {
    return store(key, value);
}
bool JsonUserDefaults::setUInt32(const std::string& key, std::uint32_t value) {
    return store(key, value);
}

bool JsonUserDefaults::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    values_.erase(key);
    return writeLocked();
}

bool JsonUserDefaults::store(const std::string& key, nlohmann::json value) {
    std::lock_guard lock(mutex_);
    // Memory changes before the file does. When the write fails the caller gets false, yet the
    // getters return the new value and the next successful write saves it.
    values_[key] = std::move(value);
    return writeLocked();
}

std::error_code JsonUserDefaults::prepareFolder() const {
    const std::filesystem::path folder = path_.parent_path();
    // A bare file name has no parent path, and create_directories would report an error for an
    // empty one.
    if (folder.empty()) return {};
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return error;
    // A folder that exists on a read-only file system (or that this user may not
    // write) says so here: EROFS or EACCES.
    if (::access(folder.c_str(), W_OK | X_OK) != 0) return {errno, std::generic_category()};
    return {};
}

bool JsonUserDefaults::writeLocked() {
    std::error_code error;
    // Checked again on each write, since the folder may have been removed or become read-only
    // after construction.
    if (const std::error_code cannot = prepareFolder()) {
        log(LogLevel::error, kCategory, "cannot write the settings: " + cannot.message());
        return false;
    }
    if (unreadable_) {
        // Keep what could not be read rather than overwrite it.
        std::filesystem::path aside = path_;
        // += extends the file name itself, where /= would add a path component below it.
        aside += ".bad";
        std::filesystem::rename(path_, aside, error);
        unreadable_ = false;
    }
    std::string text;
    try {
        // Strings that are not valid UTF-8 would make dump throw; the replace handler writes
        // U+FFFD for the bad bytes, so one such value cannot block saving all the others.
        text = values_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    } catch (const std::exception&) {
        return false;
    }
    if (!replaceFile(path_, text, 0600)) {
        log(LogLevel::error, kCategory, std::string("cannot write the settings: ") + std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace quorvel
