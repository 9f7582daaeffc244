#pragma once

// One line on a terminal that shows a file's progress: a bar, bytes sent of the total,
// the rate and the time left, redrawn at most ten times a second. Draws nothing when
// the stream is not a terminal.

#include <cstdint>
#include <ostream>
#include <string>

namespace quorvel {

class ProgressLine {
public:
    ProgressLine(std::ostream& err, bool terminal, std::string name);

    void update(std::uint64_t sent, std::uint64_t total, double seconds);
    // Erases the line, if one was drawn.
    void clear();

private:
    std::ostream& err_;
    bool terminal_;
    std::string name_;
    double lastDraw_ = -1;
    bool drawn_ = false;
};

}  // namespace quorvel
