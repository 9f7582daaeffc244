#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace quorvel {

// Replaces the file at `path` with one holding `text` and permission bits `mode`: the
// text goes into a temporary file in the same folder, which is synced and then renamed
// over `path`, so a reader sees the old file or the new one, never part of one. The
// folder must exist. On failure `path` is left as it was, the temporary file is removed,
// and errno tells why.
bool replaceFile(const std::filesystem::path& path, const std::string& text, mode_t mode);

}  // namespace quorvel
