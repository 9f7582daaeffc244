/*
 * Keeps goals in the order first named and matches them by exact text, so expect() and judge()
 * must spell a goal alike to share a row.
 */
#include "bench/glass_to_glass_bench/goal_report.h"

#include <algorithm>

namespace quorvel::bench {

void GoalReport::expect(const std::string& goal) {
    // A goal already listed keeps its verdict, even when judge() came first.
    if (std::none_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.goal == goal; }))
        entries_.push_back({goal, {}, std::nullopt});
}

void GoalReport::judge(const std::string& goal, const std::string& measured, bool met) {
    for (auto& e : entries_)
        if (e.goal == goal) {
            e.measured = measured;
            e.met = met;
            return;
        }
    entries_.push_back({goal, measured, met});
}

void GoalReport::print() const {
    std::printf("| Goal | Measured | Verdict |\n|---|---|---|\n");
    for (const auto& e : entries_)
        std::printf("| %s | %s | %s |\n", e.goal.c_str(), e.measured.c_str(),
                    !e.met   ? "not measured in this run"
                    : *e.met ? "met"
                             : "not met");
}

bool GoalReport::allMet() const {
    // A goal still unjudged counts as not met, while an empty report gives true.
    return std::all_of(entries_.begin(), entries_.end(),
                       [](const Entry& e) { return e.met.value_or(false); });
}

}  // namespace quorvel::bench
