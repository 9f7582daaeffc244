/*
 * Writes a file's new content under a temporary name beside it and renames that into place once
 * the data is written, synced and closed.
 */
#include "platform/linux/freedesktop/replace_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace quorvel {

namespace {

bool writeAll(int fd, const std::string& text) {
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

bool replaceFile(const std::filesystem::path& path, const std::string& text, mode_t mode) {
    // For "/a/conf" the template is "/a/.conf.XXXXXX"; mkstemp overwrites the X's in place, so
    // `temp` then holds the real name. Sharing the folder keeps the rename within one file system.
    std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    int fd = ::mkstemp(temp.data());
    if (fd < 0) return false;
    ::fchmod(fd, mode);
    bool ok = writeAll(fd, text) && ::fsync(fd) == 0;
    // close comes first in the expression so that the descriptor is closed even after a failed
    // write.
    ok = ::close(fd) == 0 && ok;
    if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        // unlink may change errno, which the caller reads for the reason of the failure.
        const int cause = errno;
        ::unlink(temp.c_str());
        errno = cause;
    }
    return ok;
}

}  // namespace quorvel
