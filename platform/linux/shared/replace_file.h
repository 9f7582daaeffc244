#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace quorvel {

// Replaces the file at `path` with one holding `text` and permission bits `mode`
// (applied as given, no umask): the text goes into a temporary file in the same folder,
// which is synced and then renamed over `path`, so a reader sees the old file or the
// new one, never part of one. The folder must exist. On failure `path` is left as it
// was, the temporary file is removed, and errno tells why.
bool replaceFile(const std::filesystem::path& path, std::string_view text, mode_t mode);

// Creates a new empty file beside `path`, named ".<name of path>.XXXXXX" with the X's
// chosen by mkstemp, so no other user can guess the name and place a link there
// first; mode 0600. Returns its descriptor (the caller closes it) and sets `name`, or
// -1 with errno.
int createTemporaryBeside(const std::filesystem::path& path, std::string& name);

// `mode` less this process's umask: the bits open() would give a new file, for a file
// written through replaceFile that should look like any other the user makes.
mode_t withUmask(mode_t mode);

}  // namespace quorvel
