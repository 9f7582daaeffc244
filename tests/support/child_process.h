#pragma once

// Runs external tools from tests (avahi-browse, xclip, ...) with a bounded wait.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::test {

struct ProcessResult {
    int exitCode = -1;   // -1 when it was killed (timeout) or did not start
    std::string output;  // standard output
};

// Runs `argv` (looked up in PATH) with standard input from `input` and waits for it to
// end, killing it after `timeout`.
ProcessResult runProcess(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                         const std::string& input = {});

// A child that keeps running (for example xclip serving a selection) until stop() or
// destruction, which kill it and reap it.
class BackgroundProcess {
public:
    explicit BackgroundProcess(const std::vector<std::string>& argv);
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;
    bool started() const { return pid_ > 0; }
    // Whether the child has ended on its own; its exit code then.
    std::optional<int> exited();
    void stop();

private:
    int pid_ = -1;
    std::optional<int> status_;
};

// `text` split into words at runs of blanks (for commands given in one variable).
std::vector<std::string> splitWords(const std::string& text);

}  // namespace quorvel::test
