#pragma once

// Test helper: what a shell command writes to its standard output (its standard error
// goes where the test's does unless the command redirects it).
#include <cstdio>
#include <string>

namespace quorvel::test {

// The whole standard output of `command` run by the shell; empty when it could not run.
inline std::string run(const std::string& command) {
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
        pclose(pipe);
    }
    return output;
}

}  // namespace quorvel::test
