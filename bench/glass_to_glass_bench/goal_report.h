#pragma once

// The run's goals, each with what was measured and its verdict, printed as one table at
// the end so that a reader need not work any of them out from the rows.

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::bench {

class GoalReport {
public:
    // A goal this run is meant to judge: it prints as not measured until judge() fills it.
    void expect(const std::string& goal);
    // The verdict on `goal` (expected or not): what was measured, and whether that meets it.
    void judge(const std::string& goal, const std::string& measured, bool met);
    // The table: goal, measured, "met" / "not met" / "not measured in this run".
    void print() const;
    // Every goal judged and met.
    bool allMet() const;

private:
    struct Entry {
        std::string goal, measured;
        std::optional<bool> met;
    };
    std::vector<Entry> entries_;
};

// printf into a string.
template <typename... Args>
std::string formatted(const char* format, Args... args) {
    char text[256];
    std::snprintf(text, sizeof text, format, args...);
    return text;
}

}  // namespace quorvel::bench
