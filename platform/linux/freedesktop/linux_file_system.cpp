#include "platform/linux/freedesktop/linux_file_system.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace quorvel {
namespace {

std::error_code lastError() {
    return {errno, std::system_category()};
}

// Closes a file descriptor when it goes out of scope.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::filesystem::path homeDirectory() {
    std::string home = environment("HOME");
    if (!home.empty()) return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
        return found->pw_dir;
    }
    return {};
}

// An XDG base directory from the environment when it is absolute, else the default.
std::filesystem::path baseDirectory(const char* variable, const std::filesystem::path& fallback) {
    const std::filesystem::path value = environment(variable);
    return value.is_absolute() ? value : fallback;
}

// The value of XDG_DOWNLOAD_DIR in a user-dirs.dirs file: a double-quoted shell string,
// either absolute or starting with $HOME; the last assignment counts. Empty when the
// file has none that can be used.
std::filesystem::path downloadDirFromUserDirs(const std::filesystem::path& file,
                                              const std::filesystem::path& home) {
    std::ifstream in(file);
    std::filesystem::path found;
    std::string line;
    static constexpr std::string_view key = "XDG_DOWNLOAD_DIR=\"";
    while (std::getline(in, line)) {
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
        std::string value;
        bool closed = false;
        for (std::size_t i = start + key.size(); i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size()) {
                value += line[++i];
            } else if (line[i] == '"') {
                closed = true;
                break;
            } else {
                value += line[i];
            }
        }
        if (!closed) continue;
        if (value == "$HOME" || value.rfind("$HOME/", 0) == 0) {
            found = home / std::filesystem::path(value.substr(5)).relative_path();
        } else if (!value.empty() && value.front() == '/') {
            found = value;
        }
    }
    return found;
}

// Creates the directory and any missing parents with mode 0700, then checks that it is
// a real directory (not a link) owned by this user and closed to others.
std::error_code makePrivateDirectory(const std::filesystem::path& path) {
    std::vector<std::filesystem::path> missing;
    for (auto p = path; !p.empty() && p != p.root_path(); p = p.parent_path()) {
        struct stat info {};
        if (::stat(p.c_str(), &info) == 0) break;
        missing.push_back(p);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return lastError();
    }
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return lastError();
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return lastError();
    if (info.st_uid != ::geteuid()) return std::error_code(EACCES, std::system_category());
    if ((info.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) return lastError();
    return {};
}

std::error_code writeAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return lastError();
        }
        data += n;
        size -= std::size_t(n);
    }
    return {};
}

std::error_code syncDescriptor(int fd) {
    if (::fsync(fd) == 0) return {};
    return lastError();
}

class LinuxWriteHandle : public FileSystem::WriteHandle {
public:
    explicit LinuxWriteHandle(int fd) : fd_(fd) {}

    std::error_code write(ByteView bytes) override { return writeAll(fd_.get(), bytes.data(), bytes.size()); }
    std::error_code sync() override { return syncDescriptor(fd_.get()); }
    std::error_code applyUserFileMode() override {
        if (::fchmod(fd_.get(), 0666 & ~LinuxFileSystem::currentUmask()) != 0) return lastError();
        return {};
    }
    std::error_code close() override {
        if (!fd_.valid()) return std::error_code(EBADF, std::system_category());
        if (::close(fd_.release()) != 0) return lastError();
        return {};
    }

private:
    Descriptor fd_;
};

int createExclusive(const std::filesystem::path& path) {
    // O_EXCL with O_CREAT fails on anything at the path, a link included, so no link
    // is ever followed; O_NOFOLLOW says the same for the reader.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // In use while open: a companion starting meanwhile must not take it for a leftover.
    // A file system without locks still gets its file, only without that protection.
    if (fd >= 0) (void)::flock(fd, LOCK_EX | LOCK_NB);
    return fd;
}

std::error_code copyContents(int from, int to) {
    // copy_file_range lets the kernel copy (or share extents); older kernels refuse it
    // between file systems, and then a plain read and write loop does the job.
    for (;;) {
        const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
        if (n == 0) return {};
        if (n > 0) continue;
        if (errno == EINTR) continue;
        if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) break;
        return lastError();
    }
    std::vector<std::uint8_t> buffer(1 << 20);
    for (;;) {
        const ssize_t n = ::read(from, buffer.data(), buffer.size());
        if (n == 0) return {};
        if (n < 0) {
            if (errno == EINTR) continue;
            return lastError();
        }
        if (const auto error = writeAll(to, buffer.data(), std::size_t(n))) return error;
    }
}

}  // namespace

std::filesystem::path LinuxFileSystem::partialDirectory(std::error_code& error) {
    // The cache home, not $XDG_RUNTIME_DIR: that is a small RAM disk (a tenth of memory
    // by default), too small for large files, and usually not the file system of
    // Downloads, so every file would have to be copied once more at the end.
    const std::filesystem::path home = homeDirectory();
    const std::filesystem::path cache =
        baseDirectory("XDG_CACHE_HOME", home.empty() ? home : home / ".cache");
    if (cache.empty()) {
        error = std::error_code(ENOENT, std::system_category());
        return {};
    }
    const std::filesystem::path directory = cache / "quorvel";
    error = makePrivateDirectory(directory);
    return error ? std::filesystem::path() : directory;
}

std::filesystem::path LinuxFileSystem::downloadsDirectory(std::error_code& error) {
    const std::filesystem::path home = homeDirectory();
    if (home.empty()) {
        error = std::error_code(ENOENT, std::system_category());
        return {};
    }
    const std::filesystem::path config = baseDirectory("XDG_CONFIG_HOME", home / ".config");
    std::filesystem::path downloads = downloadDirFromUserDirs(config / "user-dirs.dirs", home);
    // A user directory set to $HOME itself is switched off.
    if (downloads.empty() || downloads.lexically_normal() == home.lexically_normal() ||
        downloads.lexically_normal() == (home / "").lexically_normal()) {
        downloads = home / "Downloads";
    }
    error.clear();
    std::filesystem::create_directories(downloads, error);
    if (error) return {};
    if (!std::filesystem::is_directory(downloads, error)) {
        if (!error) error = std::error_code(ENOTDIR, std::system_category());
        return {};
    }
    return downloads;
}

std::unique_ptr<FileSystem::WriteHandle> LinuxFileSystem::createFile(const std::filesystem::path& path,
                                                                     std::error_code& error) {
    const int fd = createExclusive(path);
    if (fd < 0) {
        error = lastError();
        return nullptr;
    }
    error.clear();
    return std::make_unique<LinuxWriteHandle>(fd);
}

bool LinuxFileSystem::exists(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

std::error_code LinuxFileSystem::remove(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) == 0) return {};
    return lastError();
}

std::error_code LinuxFileSystem::moveNoReplace(const std::filesystem::path& from,
                                               const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return lastError();
    // File systems without RENAME_NOREPLACE: a hard link also fails on a taken name.
    if (::link(from.c_str(), to.c_str()) != 0) return lastError();
    (void)::unlink(from.c_str());
    return {};
}

std::error_code LinuxFileSystem::copyToNewFile(const std::filesystem::path& from,
                                               const std::filesystem::path& to) {
    Descriptor source(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!source.valid()) return lastError();
    Descriptor target(createExclusive(to));
    if (!target.valid()) return lastError();
    std::error_code error = copyContents(source.get(), target.get());
    struct stat info {};
    if (!error && ::fstat(source.get(), &info) != 0) error = lastError();
    if (!error && ::fchmod(target.get(), info.st_mode & 07777) != 0) error = lastError();
    if (!error) error = syncDescriptor(target.get());
    if (!error && ::close(target.release()) != 0) error = lastError();
    if (error) {
        target.reset();
        (void)::unlink(to.c_str());
    }
    return error;
}

std::size_t LinuxFileSystem::maxNameLength(const std::filesystem::path& directory) {
    const long limit = ::pathconf(directory.c_str(), _PC_NAME_MAX);
    return limit > 0 && limit <= 4096 ? std::size_t(limit) : 255;
}

std::uint64_t LinuxFileSystem::roomForNewFile(const std::filesystem::path& directory) {
    // A file offset is signed: 2^(bits - 1) - 1 bytes at most.
    const long bits = ::pathconf(directory.c_str(), _PC_FILESIZEBITS);
    std::uint64_t largest = std::uint64_t(std::numeric_limits<off_t>::max());
    if (bits > 1 && bits < 64) largest = (std::uint64_t(1) << (bits - 1)) - 1;
    struct statvfs info {};
    if (::statvfs(directory.c_str(), &info) != 0) return largest;  // unknown: the write will tell
    const std::uint64_t block = info.f_frsize ? info.f_frsize : info.f_bsize;
    const std::uint64_t available = std::uint64_t(info.f_bavail);
    if (block != 0 && available > std::numeric_limits<std::uint64_t>::max() / block) return largest;
    return std::min(largest, available * block);
}

std::error_code LinuxFileSystem::syncDirectory(const std::filesystem::path& path) {
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return lastError();
    // Some file systems cannot sync a directory at all (EINVAL): nothing more to do there.
    if (::fsync(fd.get()) != 0 && errno != EINVAL) return lastError();
    return {};
}

std::vector<std::string> LinuxFileSystem::list(const std::filesystem::path& directory) {
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error)) {
        names.push_back(it->path().filename().string());
    }
    return names;
}

std::error_code LinuxFileSystem::removeStale(const std::filesystem::path& path,
                                             std::filesystem::file_time_type modifiedBefore) {
    const std::error_code busy(EBUSY, std::system_category());
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return lastError();
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return lastError();
    if (!S_ISREG(info.st_mode)) return std::error_code(EISDIR, std::system_category());
    if (info.st_uid != ::geteuid()) return std::error_code(EACCES, std::system_category());
    std::error_code error;
    const auto modified = std::filesystem::last_write_time(path, error);
    if (error) return error;
    if (modified >= modifiedBefore) return busy;
    // A writer holds its lock while the file is open; with the lock held here, no writer
    // can be using it, and none can start before it is gone.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK ? busy : lastError();
    // The name must still be the file that was checked.
    struct stat now {};
    if (::lstat(path.c_str(), &now) != 0) return lastError();
    if (now.st_dev != info.st_dev || now.st_ino != info.st_ino) return busy;
    if (::unlink(path.c_str()) != 0) return lastError();
    return {};
}

mode_t LinuxFileSystem::currentUmask() {
    // /proc/self/status carries "Umask:\t0022" (Linux 4.7 and later); umask() itself can
    // only be read by changing it, which would race with other threads creating files.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) != 0) continue;
        try {
            return mode_t(std::stoul(line.substr(6), nullptr, 8)) & 0777;
        } catch (const std::exception&) {
            break;
        }
    }
    return 022;
}

}  // namespace quorvel
