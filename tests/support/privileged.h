#pragma once

// Steps of the tests and benches that need root (network namespaces, nftables, daemons
// inside a namespace) all go through here: run as they are when this process is root,
// else through password-less sudo. sudo starts its command with a clean environment
// and root's PATH, so a step hands over what it needs of this process's environment
// itself (inFreshNetworkNamespace hands over all of it). The system tools these steps
// use (ip, nft, avahi-daemon) live in the sbin folders, which a user's PATH often lacks.
// Header-only: the benches use it too.

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace quorvel::test {

// The full path of the program `name`: from PATH first, then from the sbin folders; none
// when it is in neither.
inline std::optional<std::string> findSystemTool(const std::string& name) {
    std::vector<std::string> folders;
    if (const char* path = std::getenv("PATH")) {
        std::string list = path;
        for (std::size_t start = 0; start <= list.size();) {
            const std::size_t end = std::min(list.find(':', start), list.size());
            if (end > start) folders.push_back(list.substr(start, end - start));
            start = end + 1;
        }
    }
    for (const char* sbin : {"/usr/local/sbin", "/usr/sbin", "/sbin"}) folders.emplace_back(sbin);
    for (const auto& folder : folders) {
        const std::string candidate = folder + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate))
            return candidate;
    }
    return std::nullopt;
}

// "sudo -n" for a process that is not root, nothing for root.
inline std::vector<std::string> rootPrefix() {
    if (::geteuid() == 0) return {};
    return {"sudo", "-n"};
}

// The same as the start of a shell command ("sudo -n " or "").
inline std::string rootShellPrefix() {
    return ::geteuid() == 0 ? "" : "sudo -n ";
}

// Whether privileged steps can run here; when not, `whyNot` names what is missing.
inline bool canRunAsRoot(std::string& whyNot) {
    if (::geteuid() == 0) return true;
    if (!findSystemTool("sudo")) {
        whyNot = "root, or sudo without a password (sudo is not installed)";
        return false;
    }
    if (std::system("sudo -n true >/dev/null 2>&1") != 0) {
        whyNot = "root, or sudo without a password";
        return false;
    }
    return true;
}

// `argv` run as root, with root's PATH and a clean environment when through sudo (put
// `env NAME=value...` in front of the program to hand something over).
inline std::vector<std::string> asRoot(const std::vector<std::string>& argv) {
    std::vector<std::string> out = rootPrefix();
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

// For a step that runs as root (inside a namespace, say) but whose program should run as
// this process's user again: `argv` behind setpriv with this user's user and group ids
// and supplementary groups (as is when this process is root). The environment is kept.
inline std::vector<std::string> asThisUser(const std::vector<std::string>& argv) {
    if (::geteuid() == 0) return argv;
    std::vector<std::string> out = {"setpriv", "--reuid=" + std::to_string(::getuid()),
                                    "--regid=" + std::to_string(::getgid()), "--init-groups", "--"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

// Set in the environment of a program that inFreshNetworkNamespace started.
inline constexpr const char* freshNetworkNamespaceVariable = "QUORVEL_FRESH_NETNS";

inline bool inFreshNetworkNamespaceNow() {
    return std::getenv(freshNetworkNamespaceVariable) != nullptr;
}

// `argv` run in a network namespace of its own that holds only loopback, up, as this
// user (user and group ids, supplementary groups) with exactly this process's
// environment plus QUORVEL_FRESH_NETNS=1. The namespace ends with its last process.
inline std::vector<std::string> inFreshNetworkNamespace(const std::vector<std::string>& argv) {
    const std::string script = "ip link set lo up && exec setpriv --reuid=" + std::to_string(::getuid()) +
                               " --regid=" + std::to_string(::getgid()) + " --init-groups -- \"$@\"";
    std::vector<std::string> out = asRoot({"unshare", "--net", "--", "sh", "-c", script, "sh", "env", "-i"});
    for (char** entry = environ; *entry; ++entry) out.emplace_back(*entry);
    out.push_back(std::string(freshNetworkNamespaceVariable) + "=1");
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

}  // namespace quorvel::test
