#include "platform/linux/freedesktop/xdg_file_launcher.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "kit/log/log.h"
#include "platform/linux/dbus/sd_bus_handles.h"

extern char** environ;

namespace quorvel {
namespace {

constexpr std::string_view kCategory = "notifications";

void spawnDetached(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int r = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (r != 0) {
        log(LogLevel::error, kCategory, std::string("Cannot start ") + argv[0]);
        return;
    }
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

}  // namespace

std::string XdgFileLauncher::fileUri(const std::filesystem::path& file) {
    std::string uri = "file://";
    for (unsigned char c : file.string()) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '/' || c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) {
            uri += char(c);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            uri += escaped;
        }
    }
    return uri;
}

void XdgFileLauncher::open(const std::filesystem::path& file) {
    if (!file.is_absolute()) return;
    spawnDetached({"xdg-open", file.string()});
}

void XdgFileLauncher::showInFolder(const std::filesystem::path& file) {
    if (!file.is_absolute()) return;
    sd_bus* raw = nullptr;
    if (sd_bus_open_user(&raw) >= 0) {
        sdbus::Bus bus(raw);
        sdbus::Error error;
        const std::string uri = fileUri(file);
        const char* uris[] = {uri.c_str(), nullptr};
        sd_bus_message* callRaw = nullptr;
        if (sd_bus_message_new_method_call(bus.get(), &callRaw, "org.freedesktop.FileManager1",
                                           "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                                           "ShowItems") >= 0) {
            sdbus::Message call(callRaw);
            if (sd_bus_message_append_strv(call.get(), const_cast<char**>(uris)) >= 0 &&
                sd_bus_message_append(call.get(), "s", "") >= 0 &&
                sd_bus_call(bus.get(), call.get(), 2'000'000, &error.error, nullptr) >= 0) {
                return;
            }
        }
    }
    spawnDetached({"xdg-open", file.parent_path().string()});
}

}  // namespace quorvel
