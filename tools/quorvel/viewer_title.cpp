#include "tools/quorvel/viewer_title.h"

#include <cmath>
#include <sstream>

namespace quorvel {

std::string ViewerTitle::text() const {
    std::ostringstream title;
    title << computer << " - ";
    if (frames == 0)
        title << "still";
    else
        title << std::max(1L, std::lround(frames / seconds)) << " fps";
    if (roundTripMs) title << ", rtt " << *roundTripMs << " ms";
    if (grabbed) title << " (keyboard grabbed: Ctrl+Alt+Shift+G releases)";
    return title.str();
}

}  // namespace quorvel
