/*
 * Runs the bench program again as a pinned child and turns the result line it prints into numbers.
 * Two pipes serve as the child's stdin and stdout: on a line starting with `move` or `pause` the
 * parent changes the page first and then answers `go`, so the child can tell when the change was
 * made. runOurs builds the arguments, runChild returns the line, and field picks out each figure.
 */
#include "bench/streaming_bench/companion_run.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "bench/streaming_bench/common.h"

namespace quorvel::bench {

std::string runChild(const std::string& self, const std::string& display, const std::string& cores,
                     const std::string& args, const char* prefix, TextPage* content) {
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) std::exit(1);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(toChild[0], 0);
        dup2(fromChild[1], 1);
        close(toChild[1]);
        close(fromChild[0]);
        setenv("DISPLAY", display.c_str(), 1);
        const std::string cmd = "exec taskset -c " + cores + " '" + self + "' " + args;
        execl("/bin/sh", "sh", "-c", cmd.c_str(), (char*)nullptr);
        // Reached only if exec failed; _exit leaves the stdio buffers copied from the parent
        // unflushed.
        _exit(127);
    }
    // Unless the parent closes its copy of the child's output end, fgets never sees end of file.
    close(toChild[0]);
    close(fromChild[1]);
    FILE* in = fdopen(fromChild[0], "r");
    std::string result;
    char line[1024];
    while (std::fgets(line, sizeof line, in)) {
        const std::string l = line;
        if (l.rfind("move", 0) == 0 || l.rfind("pause", 0) == 0) {
            if (content) content->pause(l[0] == 'p');
            [[maybe_unused]] auto ignored = write(toChild[1], "go\n", 3);
        }
        if (l.rfind(prefix, 0) == 0) result = l;
    }
    fclose(in);
    close(toChild[1]);
    waitpid(pid, nullptr, 0);
    if (content) content->pause(true);
    sleepFor(0.3);
    return result;
}

double field(const std::string& line, const std::string& name) {
    const auto at = line.find(" " + name + "=");
    // The space and `=` make the match exact, so `still` does not find `stillBytes=`; the 2 skips
    // both characters.
    return at == std::string::npos ? NAN : std::atof(line.c_str() + at + name.size() + 2);
}

Ours runOurs(const std::string& self, const std::string& display, const std::string& cores,
             const std::string& preset, int threads, int cabac, double measureSeconds, TextPage& content,
             bool still) {
    const std::string line =
        runChild(self, display, cores,
                 "--measure " + preset + " " + std::to_string(threads) + " " + std::to_string(cabac) + " " +
                     std::to_string(measureSeconds) + (still ? " 1" : " 0"),
                 "result", &content);
    Ours o;
    o.fps = field(line, "fps");
    o.p50 = field(line, "p50");
    o.p99 = field(line, "p99");
    o.cpuPerFrame = field(line, "cpuPerFrame");
    o.still = field(line, "still");
    o.encode = field(line, "encode");
    o.bitsPerFrame = field(line, "bitsPerFrame");
    o.stillBytes = field(line, "stillBytes");
    return o;
}

}  // namespace quorvel::bench
