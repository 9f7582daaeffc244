#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/file_system.h"

namespace quorvel {

// An in-memory file system for tests, with faults that can be switched on: a full disk
// after so many bytes, failing syncs, moves, copies or directory lookups, two separate
// devices, and a hook that runs just before a move (to plant a file under its name).
// Single-threaded, like its one user.
class FakeFileSystem : public FileSystem {
public:
    struct Node {
        bool directory = false;
        Data data;
        bool synced = false;  // contents made durable since the last write
        unsigned mode = 0600;
        std::filesystem::file_time_type modified = std::filesystem::file_time_type::clock::now();
        int openHandles = 0;  // write handles open on it
    };

    std::filesystem::path partialPath = "/run/user/1000/quorvel";
    std::filesystem::path downloadsPath = "/home/user/Downloads";
    std::size_t nameLimit = 255;
    std::uint64_t largestFile = std::uint64_t(1) << 44;  // 16 TiB, as ext4's
    unsigned umask = 022;

    // Faults. An empty error code means the call works.
    std::error_code partialDirectoryError;
    std::error_code downloadsError;
    std::error_code createError;
    std::optional<std::size_t> diskSpace;  // total file bytes that fit; ENOSPC beyond
    std::error_code writeError;            // every write fails with this
    std::error_code syncError;
    std::error_code moveError;  // every move fails with this
    std::error_code copyError;  // copies fail with this after writing half the file
    std::error_code directorySyncError;
    // Moves between partialPath and downloadsPath fail with EXDEV.
    bool separateDevices = false;
    // Runs at the start of every move with its destination.
    std::function<void(const std::filesystem::path&)> beforeMove;
    // Runs at the start of every file sync (to make one slow).
    std::function<void()> beforeSync;

    // What happened, in order: "write <path> <count>", "sync <path>", "chmod <path> <octal>",
    // "move <from> <to>", "copy <from> <to>", "syncdir <path>", "remove <path>",
    // "removeStale <path>".
    std::vector<std::string> operations;

    std::map<std::filesystem::path, Node> nodes;

    // Puts a file with these contents at the path (its folders appear as needed).
    void addFile(const std::filesystem::path& path, Data contents = {});
    void addFile(const std::filesystem::path& path, Data contents, std::filesystem::file_time_type modified);
    // The contents of the file at the path, if there is one.
    std::optional<Data> contents(const std::filesystem::path& path) const;
    // The names of everything directly inside a folder, in name order.
    std::vector<std::string> namesIn(const std::filesystem::path& directory) const;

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
    // The smaller of largestFile and what diskSpace leaves.
    std::uint64_t roomForNewFile(const std::filesystem::path& directory) override;
    std::error_code syncDirectory(const std::filesystem::path& path) override;
    std::vector<std::string> list(const std::filesystem::path& directory) override;
    std::error_code removeStale(const std::filesystem::path& path,
                                std::filesystem::file_time_type modifiedBefore) override;

    // Bytes held by all files together.
    std::size_t usedSpace() const;

private:
    class Handle;
    void makeDirectories(const std::filesystem::path& path);
    bool onPartialDevice(const std::filesystem::path& path) const;
    // Appends to a file as far as the disk allows.
    std::error_code append(const std::filesystem::path& path, ByteView bytes);
};

}  // namespace quorvel
