/*
 * Redraws one terminal line in place as bytes are sent, using the caller's elapsed seconds as its
 * only clock.
 */
#include "tools/quorvel/progress_line.h"

#include <sstream>

#include "tools/quorvel/command_support.h"

namespace quorvel {

ProgressLine::ProgressLine(std::ostream& err, bool terminal, std::string name)
    : err_(err), terminal_(terminal), name_(std::move(name)) {}

void ProgressLine::update(std::uint64_t sent, std::uint64_t total, double seconds) {
    if (!terminal_) return;
    // The final update (sent equals total) skips the limit, so the bar ends full.
    if (seconds - lastDraw_ < 0.1 && sent < total) return;
    lastDraw_ = seconds;
    const double rate = seconds > 0 ? double(sent) / seconds : 0;
    // An empty file counts as complete. Otherwise 512 of 2048 bytes gives 0.25, or 6 of 24 cells.
    const double fraction = total ? double(sent) / double(total) : 1;
    const int width = 24, filled = int(fraction * width);
    std::ostringstream line;
    line << "\r" << name_ << " [" << std::string(std::size_t(filled), '#')
         << std::string(std::size_t(width - filled), ' ') << "] " << sizeText(double(sent)) << " / "
         << sizeText(double(total)) << "  " << sizeText(rate) << "/s";
    // With sent below total, the unsigned subtraction cannot wrap.
    if (rate > 0 && sent < total) line << "  " << int((double(total - sent) / rate) + 0.5) << " s left";
    // Erases what a longer previous line left behind.
    line << "\033[K";
    err_ << line.str() << std::flush;
    drawn_ = true;
}

void ProgressLine::clear() {
    if (drawn_) err_ << "\r\033[K" << std::flush;
}

}  // namespace quorvel
