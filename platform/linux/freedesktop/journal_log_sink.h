#pragma once

// Log messages into the systemd journal, with the fields SYSLOG_IDENTIFIER
// ("quorvel-companion"), QUORVEL_SUBSYSTEM (the bundle identifier) and
// QUORVEL_CATEGORY, at priority debug, info or err. Debug messages are dropped unless
// QUORVEL_DEBUG=1. `journalctl --user QUORVEL_CATEGORY=server` reads them back.

#include "kit/log/log.h"

namespace quorvel {

class JournalLogSink final : public LogSink {
public:
    explicit JournalLogSink(bool debug);
    void write(LogLevel level, std::string_view category, std::string_view message) override;

    // Whether this process runs with its output connected to the journal (as a
    // systemd service does), so that messages belong there.
    static bool runningUnderJournal();

private:
    bool debug_;
};

// Like the default stderr sink, but debug messages only when asked for. Its lines never
// land inside a block written with writeConsoleBlock.
class StderrLogSink final : public LogSink {
public:
    explicit StderrLogSink(bool debug) : debug_(debug) {}
    void write(LogLevel level, std::string_view category, std::string_view message) override;

private:
    bool debug_;
};

// Writes `text` to standard output in full before any StderrLogSink line (from any
// thread) can reach the terminal: the headless console's QR code stays one block, with
// log lines before or after it.
void writeConsoleBlock(std::string_view text);

}  // namespace quorvel
