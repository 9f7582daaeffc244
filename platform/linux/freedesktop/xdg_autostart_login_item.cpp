#include "platform/linux/freedesktop/xdg_autostart_login_item.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "kit/log/log.h"
#include "platform/linux/freedesktop/xdg_config_home.h"
#include "platform/linux/shared/replace_file.h"

namespace quorvel {

namespace {

constexpr std::string_view kCategory = "app";

// Drops '\r' as well, which getline leaves at the end of lines in files with CRLF endings.
std::string trim(std::string s) {
    auto first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

}  // namespace

XdgAutostartLoginItem::XdgAutostartLoginItem(std::filesystem::path file, std::filesystem::path executable)
    : path_(std::move(file)), executable_(std::move(executable)) {}

std::filesystem::path XdgAutostartLoginItem::defaultPath() {
    const auto config = xdgConfigHome();
    // Without a configuration folder the path stays absolute, rather than becoming relative to the
    // working directory.
    const std::filesystem::path base = config ? *config : "/nonexistent";
    return base / "autostart" / fileName;
}

std::filesystem::path XdgAutostartLoginItem::currentExecutable() {
    std::error_code error;
    auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    // The bare name leaves it to the desktop to find the program through PATH.
    return error ? std::filesystem::path("quorvel-companion") : self;
}

// Two passes, and their order matters: the second also doubles the backslashes the first added.
// For example, /opt/my $app/q becomes "/opt/my \$app/q" and then "/opt/my \\$app/q", while a
// backslash in the path ends up as four. A path like /opt/50%/q needs no quotes and becomes
// /opt/50%%/q.
std::string XdgAutostartLoginItem::execValue(const std::filesystem::path& executable) {
    const std::string path = executable.string();
    // Reserved characters make the argument need double quotes; inside them ", `, $
    // and \ take a backslash. Then the string-value escape doubles every backslash,
    // and % (field codes) is written %%.
    bool quote = path.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string::npos;
    std::string argument;
    if (quote) {
        argument += '"';
        for (char c : path) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') argument += '\\';
            argument += c;
        }
        argument += '"';
    } else {
        argument = path;
    }
    std::string value;
    for (char c : argument) {
        if (c == '\\') {
            value += "\\\\";
        } else if (c == '%') {
            value += "%%";
        } else if (c == '\n') {
            value += "\\n";
        } else {
            value += c;
        }
    }
    return value;
}

bool XdgAutostartLoginItem::isEnabled() {
    std::lock_guard lock(mutex_);
    std::ifstream in(path_);
    if (!in) return false;
    std::string line;
    bool inEntry = false;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            // Any other group header ends the entry, so the same keys in an action group do not
            // count.
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        if (!inEntry) continue;
        auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        std::string key = trim(line.substr(0, equals)), value = trim(line.substr(equals + 1));
        // Either key is enough to switch the entry off, whatever the other says or which comes
        // first.
        if (key == "Hidden" && value == "true") return false;
        if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
    }
    // A file with neither key counts as enabled, even an empty one.
    return true;
}

bool XdgAutostartLoginItem::registerItem() {
    std::lock_guard lock(mutex_);
    std::error_code error;
    // The error code keeps this from throwing; success is judged by the write below.
    std::filesystem::create_directories(path_.parent_path(), error);
    // Nothing of an existing file is merged in, so registering again also drops an earlier
    // Hidden=true.
    const std::string text =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Quorvel Companion\n"
        "Comment=Lets the Quorvel phone app use this computer\n"
        "Exec=" +
        execValue(executable_) +
        "\n"
        "Icon=org.quorvel.Companion\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n";
    if (!replaceFile(path_, text, 0644)) {
        log(LogLevel::error, kCategory, "Cannot write " + path_.string() + ": " + std::strerror(errno));
        return false;
    }
    return true;
}

bool XdgAutostartLoginItem::unregisterItem() {
    std::lock_guard lock(mutex_);
    // A file that is already gone counts as success, so unregistering twice is fine.
    if (::unlink(path_.c_str()) == 0 || errno == ENOENT) return true;
    log(LogLevel::error, kCategory, "Cannot remove " + path_.string() + ": " + std::strerror(errno));
    return false;
}

}  // namespace quorvel
