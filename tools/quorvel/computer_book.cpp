/*
 * Keeps the list of paired computers as one JSON object with a "computers" array. Nothing is
 * cached: put, remove and find each load the whole file, and the two that change it write the
 * whole list back through save. The fingerprint is the identity of an entry, while find also
 * accepts a name. JSON errors met while loading and failed writes both reach the caller as
 * BookError.
 */
#include "tools/quorvel/computer_book.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/linux/shared/replace_file.h"

namespace quorvel {
namespace {

using nlohmann::json;

json toJson(const StoredComputer& c) {
    json targets = json::array();
    for (const auto& t : c.wakeTargets) {
        targets.push_back({{"hardwareAddress", t.hardwareAddress},
                           {"lastAddress", t.lastAddress},
                           {"broadcastAddress", t.broadcastAddress}});
    }
    json out = {{"fingerprint", c.fingerprint},
                {"name", c.name},
                {"hosts", c.hosts},
                {"port", c.port},
                {"wakeTargets", targets}};
    // An unset address leaves its key out, and fromJson reads a missing key back as unset.
    if (c.lastAddress) out["lastAddress"] = *c.lastAddress;
    return out;
}

// Fingerprint and name are required: at() throws without them, and load() then rejects the whole
// file rather than one entry. Hosts, port, last address and wake targets may be missing and keep
// their empty or zero defaults.
StoredComputer fromJson(const json& j) {
    StoredComputer c;
    c.fingerprint = j.at("fingerprint").get<std::string>();
    c.name = j.at("name").get<std::string>();
    c.hosts = j.value("hosts", std::vector<std::string>{});
    c.port = j.value("port", std::uint16_t(0));
    if (j.contains("lastAddress") && j["lastAddress"].is_string())
        c.lastAddress = j["lastAddress"].get<std::string>();
    if (j.contains("wakeTargets")) {
        for (const auto& t : j["wakeTargets"]) {
            c.wakeTargets.push_back({t.at("hardwareAddress").get<std::string>(),
                                     t.at("lastAddress").get<std::string>(),
                                     t.at("broadcastAddress").get<std::string>()});
        }
    }
    return c;
}

}  // namespace

std::string clientConfigFolder() {
    std::string base;
    // A relative XDG_CONFIG_HOME is ignored: "conf" falls through to HOME, while "/home/u/conf"
    // gives "/home/u/conf/quorvel".
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/') {
        base = config;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        base = std::string(home) + "/.config";
    } else {
        base = ".config";
    }
    return base + "/quorvel";
}

std::string ComputerBook::defaultPath() {
    return clientConfigFolder() + "/computers.json";
}

ComputerBook::ComputerBook(std::string path) : path_(std::move(path)) {}

std::vector<StoredComputer> ComputerBook::load() const {
    std::ifstream in(path_);
    if (!in) return {};
    std::stringstream text;
    text << in.rdbuf();
    try {
        const json j = json::parse(text.str());
        std::vector<StoredComputer> out;
        for (const auto& item : j.at("computers")) out.push_back(fromJson(item));
        return out;
    } catch (const json::exception& e) {
        throw BookError(path_ + " is not a list of computers (" + e.what() +
                        "); move it away and pair again");
    }
}

void ComputerBook::save(const std::vector<StoredComputer>& computers) const {
    json list = json::array();
    for (const auto& c : computers) list.push_back(toJson(c));
    const std::string text = json{{"computers", list}}.dump(2) + "\n";
    const std::filesystem::path target(path_);
    std::error_code ec;
    // The error code is not looked at, because a folder that could not be made shows up as a
    // failed write just below.
    if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), ec);
    if (!replaceFile(path_, text, 0600))
        throw BookError("cannot write " + path_ + ": " + std::strerror(errno));
}

// An entry with the same fingerprint is overwritten in place, so pairing again keeps its position;
// a new one goes to the end.
void ComputerBook::put(const StoredComputer& computer) const {
    auto computers = load();
    bool replaced = false;
    for (auto& c : computers) {
        if (c.fingerprint == computer.fingerprint) {
            c = computer;
            replaced = true;
        }
    }
    if (!replaced) computers.push_back(computer);
    save(computers);
}

bool ComputerBook::remove(const std::string& fingerprint) const {
    auto computers = load();
    const auto before = computers.size();
    std::erase_if(computers, [&](const StoredComputer& c) { return c.fingerprint == fingerprint; });
    // With nothing erased the file is left untouched.
    if (computers.size() == before) return false;
    save(computers);
    return true;
}

std::optional<StoredComputer> ComputerBook::find(const std::string& key) const {
    const auto computers = load();
    // The exact pass covers the whole list before case is ignored. With "Studio" stored ahead of
    // "studio", the key "studio" finds the second and "STUDIO" the first.
    for (const auto& c : computers) {
        if (c.fingerprint == key || c.name == key) return c;
    }
    for (const auto& c : computers) {
        if (::strcasecmp(c.name.c_str(), key.c_str()) == 0) return c;
    }
    return std::nullopt;
}

}  // namespace quorvel
