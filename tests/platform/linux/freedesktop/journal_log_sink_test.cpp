#include "platform/linux/freedesktop/journal_log_sink.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace quorvel {
namespace {

// Standard output and standard error both into one pipe (as `companion 2>&1 | less`),
// drained by a thread, for the length of the object; restored afterwards.
class CapturedTerminal {
public:
    CapturedTerminal() {
        std::fflush(stdout);
        std::fflush(stderr);
        savedOut_ = ::dup(STDOUT_FILENO);
        savedErr_ = ::dup(STDERR_FILENO);
        int fds[2];
        if (::pipe(fds) != 0) return;
        ::dup2(fds[1], STDOUT_FILENO);
        ::dup2(fds[1], STDERR_FILENO);
        ::close(fds[1]);
        reader_ = std::thread([this, in = fds[0]] {
            char buffer[4096];
            for (ssize_t n; (n = ::read(in, buffer, sizeof buffer)) > 0;)
                text_.append(buffer, std::size_t(n));
            ::close(in);
        });
    }
    // Restores the two streams and gives everything written meanwhile.
    std::string finish() {
        std::fflush(stdout);
        std::fflush(stderr);
        ::dup2(savedOut_, STDOUT_FILENO);
        ::dup2(savedErr_, STDERR_FILENO);
        ::close(savedOut_);
        ::close(savedErr_);
        if (reader_.joinable()) reader_.join();
        return text_;
    }

private:
    int savedOut_ = -1, savedErr_ = -1;
    std::thread reader_;
    std::string text_;
};

TEST(StderrLogSinkTest, LogLinesFromOtherThreadsNeverLandInsideAConsoleBlock) {
    // A block much larger than the pipe holds (a QR code in colour is tens of KiB), so
    // its writing blocks part-way while four threads keep logging.
    std::string block;
    for (int row = 0; row < 3000; ++row) block += "QR-ROW-" + std::string(40, char('a' + row % 26)) + "\n";
    StderrLogSink sink(false);

    CapturedTerminal terminal;
    std::vector<std::thread> loggers;
    for (int t = 0; t < 4; ++t) {
        loggers.emplace_back([&sink, t] {
            for (int i = 0; i < 300; ++i) sink.write(LogLevel::info, "server", "line " + std::to_string(t));
        });
    }
    writeConsoleBlock(block);
    for (auto& logger : loggers) logger.join();
    const std::string out = terminal.finish();

    EXPECT_NE(out.find(block), std::string::npos) << "the block was cut by log lines";
    std::size_t lines = 0;
    for (std::size_t at = out.find("] line "); at != std::string::npos; at = out.find("] line ", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1200u);
}

}  // namespace
}  // namespace quorvel
