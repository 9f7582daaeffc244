#include "platform/linux/shared/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

namespace quorvel {

namespace {

bool writeAll(int fd, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

int createTemporaryBeside(const std::filesystem::path& path, std::string& name) {
    std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd >= 0) name = std::move(temp);
    return fd;
}

bool replaceFile(const std::filesystem::path& path, std::string_view text, mode_t mode) {
    std::string temp;
    int fd = createTemporaryBeside(path, temp);
    if (fd < 0) return false;
    ::fchmod(fd, mode);
    bool ok = writeAll(fd, text) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        const int cause = errno;
        ::unlink(temp.c_str());
        errno = cause;
    }
    return ok;
}

mode_t withUmask(mode_t mode) {
    // The umask is read from /proc: umask() can only read it by changing it, which
    // another thread creating a file at that moment would see.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Umask:", 0) != 0) continue;
        return mode & ~mode_t(std::strtoul(line.c_str() + 6, nullptr, 8));
    }
    return mode & ~mode_t(022);
}

}  // namespace quorvel
