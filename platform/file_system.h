#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "kit/wire/bytes.h"

namespace quorvel {

// The file-system calls the file receiver makes. Errors are system error codes whose
// message() is the C library's description of the error.
class FileSystem {
public:
    // An open file being written front to back.
    class WriteHandle {
    public:
        virtual ~WriteHandle() = default;
        // Appends all the bytes, or fails having appended some of them.
        virtual std::error_code write(ByteView bytes) = 0;
        // Makes what was written so far durable on disk.
        virtual std::error_code sync() = 0;
        // Gives the file the mode the user's own new files get (0666 & ~umask), in
        // place of the owner-only mode it was created with.
        virtual std::error_code applyUserFileMode() = 0;
        virtual std::error_code close() = 0;
    };

    virtual ~FileSystem() = default;

    // A directory only this user can enter (mode 0700), for files still being
    // received. Created when missing.
    virtual std::filesystem::path partialDirectory(std::error_code& error) = 0;
    // The user's Downloads folder, created with its parents when missing.
    virtual std::filesystem::path downloadsDirectory(std::error_code& error) = 0;

    // Creates a new, empty file (mode 0600) and opens it for writing. Fails with
    // EEXIST when anything, a link included, already lies at the path. While the handle
    // is open the file counts as in use (removeStale leaves it alone), in this process
    // and in any other.
    virtual std::unique_ptr<WriteHandle> createFile(const std::filesystem::path& path,
                                                    std::error_code& error) = 0;
    // True when anything (a file, a folder, a link, even a dangling one) lies at the path.
    virtual bool exists(const std::filesystem::path& path) = 0;
    // Removes a file or link (never what a link points to).
    virtual std::error_code remove(const std::filesystem::path& path) = 0;
    // Renames without ever replacing: EEXIST when the destination is taken, EXDEV when
    // the two paths lie on different file systems.
    virtual std::error_code moveNoReplace(const std::filesystem::path& from,
                                          const std::filesystem::path& to) = 0;
    // Copies a file's contents and mode to a new file (as createFile) and makes the copy
    // durable.
    // On failure nothing is left at `to`, except when it failed with EEXIST, in which
    // case what lay there is untouched.
    virtual std::error_code copyToNewFile(const std::filesystem::path& from,
                                          const std::filesystem::path& to) = 0;
    // The longest file name, in bytes, that the directory's file system accepts.
    virtual std::size_t maxNameLength(const std::filesystem::path& directory) = 0;
    // The most bytes one new file in the directory can hold now: the space this user
    // may still fill there, and no more than the largest file its file system allows.
    virtual std::uint64_t roomForNewFile(const std::filesystem::path& directory) = 0;
    // Makes the entries of a directory (names created, renamed or removed) durable.
    virtual std::error_code syncDirectory(const std::filesystem::path& path) = 0;

    // The names directly inside a directory; empty when it cannot be read.
    virtual std::vector<std::string> list(const std::filesystem::path& directory) = 0;
    // Removes a leftover: a regular file (never a link or folder) of this user, last
    // modified before `modifiedBefore`, that no handle of createFile or copy holds open.
    // EBUSY when it is newer or in use; nothing is removed then.
    virtual std::error_code removeStale(const std::filesystem::path& path,
                                        std::filesystem::file_time_type modifiedBefore) = 0;
};

}  // namespace quorvel
