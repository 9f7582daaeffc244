#pragma once

// Opening a file the way the desktop would on a double click, and showing it in the
// file manager. Both are fire-and-forget: a failure is logged, nothing is reported.

#include <filesystem>

namespace quorvel {

class FileLauncher {
public:
    virtual ~FileLauncher() = default;
    // Opens the file (an absolute path) in the user's application for its type.
    virtual void open(const std::filesystem::path& file) = 0;
    // Opens the folder that holds the file, with the file selected where the file
    // manager can.
    virtual void showInFolder(const std::filesystem::path& file) = 0;
};

}  // namespace quorvel
