#pragma once

// FileLauncher on a freedesktop desktop: xdg-open opens a file, the file manager's
// org.freedesktop.FileManager1.ShowItems shows it in its folder (xdg-open on the folder
// where no file manager offers that).
//
// xdg-open is started directly (no shell) with the absolute path as its only argument,
// so no character of a file name can become an option or a command; its output goes to
// /dev/null and a thread of its own reaps it.

#include <filesystem>
#include <string>

#include "platform/file_launcher.h"

namespace quorvel {

class XdgFileLauncher final : public FileLauncher {
public:
    void open(const std::filesystem::path& file) override;
    void showInFolder(const std::filesystem::path& file) override;

    // file:// and the path's bytes, percent-encoded where a URI needs it.
    static std::string fileUri(const std::filesystem::path& file);
};

}  // namespace quorvel
