#pragma once

// The login item as an XDG autostart entry: the desktop starts every entry of
// $XDG_CONFIG_HOME/autostart/ (~/.config/autostart/) when the user logs in. The entry
// is org.quorvel.Companion.desktop; it counts as enabled when the file exists and
// neither says Hidden=true nor X-GNOME-Autostart-enabled=false (how desktops'
// settings switch an entry off). Registering writes the file atomically; unregistering
// removes it. Thread-safe.

#include <filesystem>
#include <mutex>
#include <string>

#include "platform/login_item.h"

namespace quorvel {

class XdgAutostartLoginItem final : public LoginItem {
public:
    static constexpr const char* fileName = "org.quorvel.Companion.desktop";

    // `executable`: the program the entry starts (default: this process's own binary).
    explicit XdgAutostartLoginItem(std::filesystem::path file = defaultPath(),
                                   std::filesystem::path executable = currentExecutable());

    static std::filesystem::path defaultPath();
    static std::filesystem::path currentExecutable();
    // The Exec= value that runs `executable` with no arguments, quoted as the desktop
    // entry format asks when the path holds reserved characters.
    static std::string execValue(const std::filesystem::path& executable);

    const std::filesystem::path& path() const { return path_; }

    bool isEnabled() override;
    bool registerItem() override;
    bool unregisterItem() override;

private:
    std::filesystem::path path_;
    std::filesystem::path executable_;
    std::mutex mutex_;
};

}  // namespace quorvel
