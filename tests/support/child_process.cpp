/*
 * Starts programs with posix_spawnp, either to collect their output within a time limit or to keep
 * them running beside a test. runProcess joins the child to two pipes, feeds its input, reads
 * until the output ends or time is up, then reaps it. BackgroundProcess keeps only the pid and,
 * once the child is reaped, the exit code.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

extern char** environ;

namespace quorvel::test {

namespace {

// The pointers borrow from the strings in argv, which must outlive the result. The closing null
// marks the end of the list for posix_spawnp.
std::vector<char*> argvOf(const std::vector<std::string>& argv) {
    std::vector<char*> result;
    for (const auto& arg : argv) result.push_back(const_cast<char*>(arg.c_str()));
    result.push_back(nullptr);
    return result;
}

// An exit with 3 gives 3; death by a signal gives -1.
int exitCodeOf(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                         const std::string& input) {
    ProcessResult result;
    int out[2], in[2];
    // Close-on-exec keeps the child from inheriting the parent's pipe ends. Were it to hold in[1],
    // it would never see the end of its own input. The copies made by adddup2 as 0 and 1 stay
    // open.
    if (pipe2(out, O_CLOEXEC) != 0) return result;
    if (pipe2(in, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    auto args = argvOf(argv);
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    // The parent must drop its write end, or read would never report the end of the output.
    close(out[1]);
    if (spawned != 0) {
        close(in[1]);
        close(out[0]);
        return result;
    }
    // Small inputs only: written at once, then the child sees end of input.
    if (!input.empty()) {
        // A child that has already closed its input would otherwise end the whole test process
        // through SIGPIPE; now write just fails. The setting stays in force for the process.
        signal(SIGPIPE, SIG_IGN);
        [[maybe_unused]] auto written = write(in[1], input.data(), input.size());
    }
    close(in[1]);

    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool killed = false;
    char buffer[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        pollfd fd{out[0], POLLIN, 0};
        int ready = poll(&fd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        // On a poll timeout the loop goes round once more and the deadline check above does the
        // killing.
        if (ready <= 0) continue;
        ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitCode = killed ? -1 : exitCodeOf(status);
    return result;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv) {
    auto args = argvOf(argv);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) == 0) pid_ = pid;
}

BackgroundProcess::~BackgroundProcess() {
    stop();
}

std::optional<int> BackgroundProcess::exited() {
    if (status_) return status_;
    if (pid_ <= 0) return -1;
    int status = 0;
    // WNOHANG makes this a mere look: while the child runs, the result stays empty.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = exitCodeOf(status);
        // A reaped pid may be reused by the system, so it is forgotten here and stop() cannot
        // signal a stranger.
        pid_ = -1;
    }
    return status_;
}

void BackgroundProcess::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = exitCodeOf(status);
    pid_ = -1;
}

// Quotes have no meaning here: a quoted "x y" becomes two words. Empty or blank text gives no
// words.
std::vector<std::string> splitWords(const std::string& text) {
    std::istringstream stream(text);
    std::vector<std::string> words;
    for (std::string word; stream >> word;) words.push_back(word);
    return words;
}

}  // namespace quorvel::test
