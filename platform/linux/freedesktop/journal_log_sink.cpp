#include "platform/linux/freedesktop/journal_log_sink.h"

#include <sys/stat.h>
#include <syslog.h>
#include <systemd/sd-journal.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace quorvel {

JournalLogSink::JournalLogSink(bool debug) : debug_(debug) {}

void JournalLogSink::write(LogLevel level, std::string_view category, std::string_view message) {
    if (level == LogLevel::debug && !debug_) return;
    int priority = level == LogLevel::error ? LOG_ERR : level == LogLevel::info ? LOG_INFO : LOG_DEBUG;
    // The views need not end in a null byte, but the %s formats below read up to one, hence the
    // copies. The final nullptr of the call ends its field list.
    std::string text(message), cat(category), subsystem(kLogSubsystem);
    sd_journal_send("MESSAGE=%s", text.c_str(), "PRIORITY=%i", priority,
                    "SYSLOG_IDENTIFIER=quorvel-companion", "QUORVEL_SUBSYSTEM=%s", subsystem.c_str(),
                    "QUORVEL_CATEGORY=%s", cat.c_str(), nullptr);
}

bool JournalLogSink::runningUnderJournal() {
    // systemd sets JOURNAL_STREAM to "device:inode" of the stream it connected to
    // stderr; it only counts while stderr still is that stream.
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (!stream) return false;
    unsigned long long device = 0, inode = 0;
    if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
    struct stat st {};
    if (::fstat(2, &st) != 0) return false;
    // Device and inode together identify the stream. With "8:1234" in the variable, stderr must be
    // device 8, inode 1234; after a redirection it is another file and the answer is no.
    return st.st_dev == device && st.st_ino == inode;
}

namespace {

// Held for each log line and for each console block, so neither cuts into the other.
std::mutex& terminalMutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

void StderrLogSink::write(LogLevel level, std::string_view category, std::string_view message) {
    if (level == LogLevel::debug && !debug_) return;
    std::lock_guard lock(terminalMutex());
    std::fprintf(stderr, "%.*s[%.*s] %.*s\n", int(kLogSubsystem.size()), kLogSubsystem.data(),
                 int(category.size()), category.data(), int(message.size()), message.data());
}

void writeConsoleBlock(std::string_view text) {
    std::lock_guard lock(terminalMutex());
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace quorvel
