#pragma once

#include <filesystem>
#include <optional>

namespace quorvel {

// The user's configuration folder as the XDG base directory rules name it:
// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config; nullopt when neither
// is set, and the caller chooses its own fallback.
std::optional<std::filesystem::path> xdgConfigHome();

}  // namespace quorvel
