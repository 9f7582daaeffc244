/*
 * Converts option values and sizes, and reads and writes whole files, turning file failures into a
 * ClientError with the system's reason.
 */
#include "tools/quorvel/command_support.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>

#include "platform/linux/shared/replace_file.h"
#include "tools/quorvel/client_session.h"

namespace quorvel {

std::chrono::milliseconds secondsOption(const ParsedCommand& c, const std::string& name, double fallback) {
    const double s = c.seconds(name).value_or(fallback);
    return std::chrono::milliseconds(std::int64_t(std::llround(s * 1000)));
}

std::string sizeText(double bytes) {
    const char* units[] = {"B", "KB", "MB", "GB", "TB"};
    int u = 0;
    // 1500000 is divided twice and gives "1.5 MB". The bound on u keeps the index inside units, so
    // larger sizes stay in TB.
    while (bytes >= 1000 && u < 4) {
        bytes /= 1000;
        ++u;
    }
    std::ostringstream out;
    out << std::fixed << std::setprecision(u == 0 ? 0 : 1) << bytes << " " << units[u];
    return out.str();
}

void writeFileAtomically(const std::string& path, std::string_view bytes) {
    if (!replaceFile(path, bytes, withUmask(0666)))
        throw ClientError("cannot write " + path + ": " + std::strerror(errno));
}

Data readWholeFile(const std::string& path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ClientError("cannot read " + path + ": " + std::strerror(errno));
    Data out;
    char buffer[65536];
    // The last, short block makes read() fail but still leaves bytes in gcount(): 70000 bytes
    // arrive as 65536 and then 4464.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        out.insert(out.end(), buffer, buffer + in.gcount());
        // Checked after each block, so at most one buffer is held beyond the limit; exactly
        // `limit` bytes are accepted.
        if (out.size() > limit) throw ClientError(path + " is larger than " + sizeText(double(limit)));
    }
    return out;
}

bool isPng(ByteView bytes) {
    static constexpr std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // The size test must come first, or equal() could read past the end.
    return bytes.size() >= 8 && std::equal(std::begin(signature), std::end(signature), bytes.begin());
}

}  // namespace quorvel
