#pragma once

// Test helper: a log sink that keeps every line, for tests that check what was logged.
#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kit/log/log.h"

namespace quorvel::test {

// Each line as "category: message", in the order written, from any thread.
class RecordingLog final : public LogSink {
public:
    void write(LogLevel, std::string_view category, std::string_view message) override {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::string(category) + ": " + std::string(message));
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool contains(const std::string& line) const {
        std::lock_guard lock(mutex_);
        return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    }
    // All lines, each ended by a newline.
    std::string text() const {
        std::lock_guard lock(mutex_);
        std::string out;
        for (const auto& line : lines_) out.append(line).append("\n");
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace quorvel::test
