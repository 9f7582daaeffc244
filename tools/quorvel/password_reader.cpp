#include "tools/quorvel/password_reader.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quorvel {
namespace {

// One line from `fd`, without its line ending; nothing at end of input before any byte.
std::optional<std::string> readLine(int fd) {
    std::string line;
    line.reserve(4096);  // no reallocation leaves copies of a password behind
    bool any = false;
    char c = 0;
    while (true) {
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        any = true;
        if (c == '\n') break;
        line.push_back(c);
    }
    c = 0;
    if (!any) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace

std::optional<std::string> readPassword(const std::string& prompt) {
    if (!::isatty(STDIN_FILENO)) return readLine(STDIN_FILENO);
    const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    const int fd = tty >= 0 ? tty : STDIN_FILENO;
    termios saved{};
    const bool haveTermios = ::tcgetattr(fd, &saved) == 0;
    if (haveTermios) {
        termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    if (::write(fd, prompt.data(), prompt.size()) < 0) {
        // The prompt is a courtesy; reading goes on without it.
    }
    auto line = readLine(fd);
    if (haveTermios) ::tcsetattr(fd, TCSAFLUSH, &saved);
    if (tty >= 0) ::close(tty);
    return line;
}

}  // namespace quorvel
