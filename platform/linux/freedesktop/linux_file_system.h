#pragma once

#include "platform/file_system.h"

namespace quorvel {

// The file system of a Linux desktop user. Downloads is XDG_DOWNLOAD_DIR from
// $XDG_CONFIG_HOME/user-dirs.dirs (with $HOME expanded), else ~/Downloads. Partial
// files live in $XDG_CACHE_HOME/quorvel (~/.cache/quorvel), a directory of mode 0700
// owned by the user: never the shared /tmp, where another user could plant a link
// under a predictable name. The environment is read on each call.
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
    std::error_code syncDirectory(const std::filesystem::path& path) override;
};

}  // namespace quorvel
