#pragma once

// The bench's own child processes: each in a process group of its own, so that stop()
// ends everything it started (a pipeline's shell, its taskset and the program).

#include <sys/types.h>

#include <string>
#include <vector>

namespace quorvel::bench {

struct Child {
    pid_t pid = -1;
    int out = -1;  // its stdout when piped
    // SIGTERM to the group, SIGKILL after 5 s; closes the pipe.
    void stop();
};

// Starts `argv` in its own process group with `env` over this process's environment;
// stdout to a pipe (pipeOut) or appended to `log`, stderr to `log`.err, and `extraFd`
// (when given) as its fd 3. A child whose start failed has pid -1.
Child spawn(std::vector<std::string> argv, const std::vector<std::string>& env, const std::string& log,
            bool pipeOut, int extraFd = -1);

std::string readFile(const std::string& path);

}  // namespace quorvel::bench
