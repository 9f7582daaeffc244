/*
 * Routes messages to one replaceable sink, standard error by default. Logging copies the sink
 * pointer under a lock but writes after releasing it, so a slow write does not block a
 * replacement, and a replaced sink lives until its writes return.
 */
#include "kit/log/log.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace quorvel {
namespace {

class StderrSink final : public LogSink {
public:
    void write(LogLevel level, std::string_view category, std::string_view message) override {
        if (level == LogLevel::debug && !verbose_) return;
        std::lock_guard lock(mutex_);
        // The views need not end in a null, so each precision bounds the read.
        std::fprintf(stderr, "%.*s[%.*s] %.*s\n", int(kLogSubsystem.size()), kLogSubsystem.data(),
                     int(category.size()), category.data(), int(message.size()), message.data());
    }

private:
    std::mutex mutex_;
    // Presence alone counts: QUORVEL_DEBUG=0 also enables debug messages.
    bool verbose_ = std::getenv("QUORVEL_DEBUG") != nullptr;
};

std::shared_ptr<LogSink>& currentSink() {
    static std::shared_ptr<LogSink> sink = std::make_shared<StderrSink>();
    return sink;
}

std::mutex& sinkMutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

void setLogSink(std::shared_ptr<LogSink> sink) {
    std::lock_guard lock(sinkMutex());
    currentSink() = std::move(sink);
}

void log(LogLevel level, std::string_view category, std::string_view message) {
    std::shared_ptr<LogSink> sink;
    {
        std::lock_guard lock(sinkMutex());
        sink = currentSink();
    }
    if (sink) sink->write(level, category, message);
}

}  // namespace quorvel
