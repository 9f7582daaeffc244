#pragma once

// What the streaming benchmarks ask of their own process: the CPU time it used and the
// cores it may run on (its affinity mask, which taskset sets). Header only.

#include <sched.h>
#include <sys/resource.h>

#include <string>
#include <vector>

namespace quorvel::bench {

// User and system CPU seconds of RUSAGE_SELF or RUSAGE_CHILDREN.
inline double cpuSeconds(int who = RUSAGE_SELF) {
    rusage u{};
    getrusage(who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The cores this process may run on, in order.
inline std::vector<int> allowedCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    std::vector<int> cores;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &set)) cores.push_back(i);
    return cores;
}

// "0,1,4" for taskset -c.
inline std::string coreList(const std::vector<int>& cores) {
    std::string s;
    for (int c : cores) s += (s.empty() ? "" : ",") + std::to_string(c);
    return s;
}

}  // namespace quorvel::bench
