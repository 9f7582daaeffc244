#pragma once

#include <memory>
#include <string_view>

namespace quorvel {

// Logging of the whole program. Messages carry the subsystem "org.quorvel.Companion"
// and a category ("server", "capture", ...). Secrets and passwords never go in.
enum class LogLevel { debug, info, error };

class LogSink {
public:
    virtual ~LogSink() = default;
    // Called from any thread; implementations serialise themselves.
    virtual void write(LogLevel level, std::string_view category, std::string_view message) = 0;
};

// Replaces where messages go (journald in the app); the default writes to stderr.
void setLogSink(std::shared_ptr<LogSink> sink);

void log(LogLevel level, std::string_view category, std::string_view message);

inline constexpr std::string_view kLogSubsystem = "org.quorvel.Companion";

}  // namespace quorvel
