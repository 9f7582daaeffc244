#pragma once

// One companion per user: an exclusive flock on quorvel-companion.lock in
// $XDG_RUNTIME_DIR (else ~/.cache/quorvel). The lock lasts while the object lives
// and goes with the process, however it ends.

#include <filesystem>
#include <memory>

namespace quorvel {

class InstanceLock {
public:
    // The lock, or none when another process holds it or the file cannot be opened
    // (`held` tells which).
    static std::unique_ptr<InstanceLock> acquire(const std::filesystem::path& file, bool* held = nullptr);
    static std::filesystem::path defaultPath();
    ~InstanceLock();

    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

private:
    explicit InstanceLock(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace quorvel
