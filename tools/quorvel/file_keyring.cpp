/*
 * Stores each secret as Base64 beside its label, in a JSON object keyed by fingerprint. Every
 * operation starts by loading the file, which refuses one that others have access to, so store and
 * remove can't rewrite a file that fails that check. The serialized text is wiped after parsing
 * and after writing. Changes go out as a whole new file through save.
 */
#include "tools/quorvel/file_keyring.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "kit/wire/base64.h"
#include "kit/wire/wipe.h"
#include "platform/linux/shared/replace_file.h"
#include "tools/quorvel/computer_book.h"

namespace quorvel {
namespace {

using nlohmann::json;

// The file's items by fingerprint, nothing when there is no file. The text read is
// wiped once parsed.
json load(const std::string& path) {
    struct stat info {};
    // A missing file counts as an empty keyring, which lets the first store() create it; other
    // stat errors throw.
    if (::stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return json::object();
        throw KeyringError("cannot read " + path + ": " + std::strerror(errno));
    }
    // The mask covers all group and other bits: 0640 & 077 is 040, so it is refused, while 0600
    // gives 0 and passes.
    if (info.st_mode & 077)
        throw KeyringError(path + " can be read by other users; make it yours alone (chmod 600 " + path +
                           ")");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw KeyringError("cannot read " + path + ": " + std::strerror(errno));
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // A failed parse leaves this null. The exception is swallowed so that the wipe runs on both
    // paths, and the is_object() test then reports the failure.
    json items;
    try {
        items = json::parse(text).at("secrets");
    } catch (const json::exception&) {
    }
    wipe(text);
    if (!items.is_object())
        throw KeyringError(path + " does not hold the client's secrets; move it away and pair again");
    return items;
}

void save(const std::string& path, const json& items) {
    const std::filesystem::path file(path);
    std::error_code ec;
    if (file.has_parent_path()) {
        std::filesystem::create_directories(file.parent_path(), ec);
        // The folder is the user's alone, as ~/.ssh is.
        std::filesystem::permissions(file.parent_path(), std::filesystem::perms::owner_all, ec);
    }
    std::string text = json{{"secrets", items}}.dump(2) + "\n";
    const bool ok = replaceFile(path, text, 0600);
    // Copied at once, since later calls may change errno before the message is built.
    const int cause = errno;
    wipe(text);
    if (!ok) throw KeyringError("cannot write " + path + ": " + std::strerror(cause));
}

}  // namespace

std::string FileKeyring::defaultPath() {
    return clientConfigFolder() + "/secrets.json";
}

FileKeyring::FileKeyring(std::string path) : path_(std::move(path)) {}

void FileKeyring::store(const std::string& fingerprint, const std::string& label, ByteView secret) {
    json items = load(path_);
    items[fingerprint] = {{"label", label}, {"secret", Base64::encode(secret)}};
    save(path_, items);
}

std::optional<Data> FileKeyring::lookup(const std::string& fingerprint) {
    const json items = load(path_);
    const auto it = items.find(fingerprint);
    if (it == items.end()) return std::nullopt;
    // An unknown fingerprint gives nothing, but an entry that is present and malformed throws, so
    // damage is not taken for "never paired".
    if (!it->is_object() || !it->contains("secret") || !(*it)["secret"].is_string())
        throw KeyringError(path_ + " holds no readable secret for " + fingerprint + "; pair again");
    auto secret = Base64::decode((*it)["secret"].get<std::string>());
    if (!secret) throw KeyringError(path_ + " holds no readable secret for " + fingerprint + "; pair again");
    return secret;
}

void FileKeyring::remove(const std::string& fingerprint) {
    json items = load(path_);
    // Removing an absent fingerprint is no error and writes nothing.
    if (items.erase(fingerprint) == 0) return;
    save(path_, items);
}

}  // namespace quorvel
