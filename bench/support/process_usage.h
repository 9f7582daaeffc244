#pragma once

// What a process has used so far: CPU time (its own, its children's or another's by
// pid) and resident memory. Header only.

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

namespace quorvel::bench {

// User and system CPU seconds of RUSAGE_SELF or RUSAGE_CHILDREN.
inline double cpuSeconds(int who = RUSAGE_SELF) {
    rusage u{};
    getrusage(who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds (user + system) process `pid` has used so far, in clock ticks of
// /proc/<pid>/stat (10 ms).
inline double cpuSecondsOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// The run time of all of `pid`'s threads in seconds, from the scheduler's nanosecond
// counters (/proc/<pid>/task/*/schedstat): the clock ticks of /proc/<pid>/stat are 10 ms,
// i.e. 0.1 % of a core over 10 s, too coarse to tell 0.02 % from 0.
inline double runSecondsOf(pid_t pid) {
    std::error_code error;
    double total = 0;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream in(task.path() / "schedstat");
        unsigned long long nanos = 0;
        if (in >> nanos) total += double(nanos) / 1e9;
    }
    return total;
}

// VmRSS of process `pid` in MB; none once it is gone.
inline std::optional<double> residentMegabytes(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return std::nullopt;
}

}  // namespace quorvel::bench
