/*
 * Lets one process hold an exclusive flock on a file and lets others find out which process that
 * is. acquire opens the file, takes the lock without waiting and then writes its process id; the
 * returned object keeps the descriptor, and closing it ends the lock. The file itself stays behind
 * with its old id, so holder tests the lock before it believes the text.
 */
#include "platform/linux/freedesktop/instance_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace quorvel {

// Relative XDG paths are passed over, since they would depend on the working directory and two
// starts could lock different files.
std::filesystem::path InstanceLock::defaultPath() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
        return std::filesystem::path(runtime) / "quorvel-companion.lock";
    }
    std::filesystem::path base;
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/') {
        base = cache;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        base = std::filesystem::path(home) / ".cache";
    } else {
        base = "/nonexistent";
    }
    return base / "quorvel" / "quorvel-companion.lock";
}

std::unique_ptr<InstanceLock> InstanceLock::acquire(const std::filesystem::path& file, bool* held) {
    if (held) *held = false;
    std::error_code error;
    std::filesystem::create_directories(file.parent_path(), error);
    // O_CLOEXEC keeps the descriptor out of programs this process starts; an inherited copy would
    // hold the lock after the owner is gone.
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return nullptr;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Read before close, which may change errno.
        if (held) *held = errno == EWOULDBLOCK;
        ::close(fd);
        return nullptr;
    }
    // The holder's id, for a later start that wants to reach it.
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Written only once the lock is held, so a start that loses leaves the holder's id alone.
    if (::ftruncate(fd, 0) == 0) {
        [[maybe_unused]] ssize_t written = ::pwrite(fd, pid.data(), pid.size(), 0);
    }
    return std::unique_ptr<InstanceLock>(new InstanceLock(fd));
}

std::optional<pid_t> InstanceLock::holder(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    // Only a file someone holds names a running companion.
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    char text[32] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    ::close(fd);
    if (!held || n <= 0) return std::nullopt;
    char* end = nullptr;
    const long pid = std::strtol(text, &end, 10);
    // Zero and negative numbers would make kill address process groups instead of one process.
    if (pid <= 1 || end == text) return std::nullopt;
    // A process this user may signal (kill refuses others').
    if (::kill(static_cast<pid_t>(pid), 0) != 0) return std::nullopt;
    return static_cast<pid_t>(pid);
}

InstanceLock::~InstanceLock() {
    ::close(fd_);
}

}  // namespace quorvel
