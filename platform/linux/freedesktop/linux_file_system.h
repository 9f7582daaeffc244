#pragma once

#include <sys/types.h>

#include "platform/file_system.h"

namespace quorvel {

// The file system of a Linux desktop user. Downloads is XDG_DOWNLOAD_DIR from
// $XDG_CONFIG_HOME/user-dirs.dirs (with $HOME expanded), else ~/Downloads. Partial
// files live in $XDG_CACHE_HOME/quorvel (~/.cache/quorvel), a directory of mode 0700
// owned by the user: never the shared /tmp, where another user could plant a link
// under a predictable name. The environment is read on each call. Files being written
// hold an exclusive advisory lock (flock) for as long as they are open, which is how
// another companion's start tells a leftover from a file still arriving.
class LinuxFileSystem : public FileSystem {
public:
    std::filesystem::path partialDirectory(std::error_code& error) override;
    std::filesystem::path downloadsDirectory(std::error_code& error) override;
    std::unique_ptr<WriteHandle> createFile(const std::filesystem::path& path,
                                            std::error_code& error) override;
    bool exists(const std::filesystem::path& path) override;
    std::error_code remove(const std::filesystem::path& path) override;
    std::error_code moveNoReplace(const std::filesystem::path& from,
                                  const std::filesystem::path& to) override;
    std::error_code copyToNewFile(const std::filesystem::path& from,
                                  const std::filesystem::path& to) override;
    std::size_t maxNameLength(const std::filesystem::path& directory) override;
    std::uint64_t roomForNewFile(const std::filesystem::path& directory) override;
    std::error_code syncDirectory(const std::filesystem::path& path) override;
    std::vector<std::string> list(const std::filesystem::path& directory) override;
    std::error_code removeStale(const std::filesystem::path& path,
                                std::filesystem::file_time_type modifiedBefore) override;

    // The process's file-mode creation mask, read without changing it.
    static mode_t currentUmask();
};

}  // namespace quorvel
