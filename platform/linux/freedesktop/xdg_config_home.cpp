/*
 * Picks the configuration folder from the environment anew on each call, without checking that it
 * exists or creating it.
 */
#include "platform/linux/freedesktop/xdg_config_home.h"

#include <cstdlib>

namespace quorvel {

std::optional<std::filesystem::path> xdgConfigHome() {
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/')
        return std::filesystem::path(config);
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home) / ".config";
    return std::nullopt;
}

}  // namespace quorvel
