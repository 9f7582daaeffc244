#pragma once

// The cores this process may run on (its affinity mask, which taskset sets), for the
// benchmarks that pin what they measure. Header only.

#include <sched.h>

#include <string>
#include <vector>

namespace quorvel::bench {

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
