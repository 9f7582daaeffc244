#pragma once

// One companion per user: an exclusive flock on quorvel-companion.lock in
// $XDG_RUNTIME_DIR (else ~/.cache/quorvel). The lock lasts while the object lives
// and goes with the process, however it ends. The file holds the holder's process id,
// so a second start can hand a request to the running companion.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>

namespace quorvel {

class InstanceLock {
public:
    // The lock, or none when another process holds it or the file cannot be opened
    // (`held` tells which).
    static std::unique_ptr<InstanceLock> acquire(const std::filesystem::path& file, bool* held = nullptr);
    static std::filesystem::path defaultPath();
    // The process that holds the lock on `file`: none when nobody holds it, or when the
    // id it wrote is not a running process of this user's.
    static std::optional<pid_t> holder(const std::filesystem::path& file);
    ~InstanceLock();

    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

private:
    explicit InstanceLock(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace quorvel
