#pragma once

// Points and rectangles in global display space: origin at the top-left corner of the
// main display, y growing downward, units of points (pixels on X11).

#include <algorithm>
#include <cmath>

namespace quorvel {

struct DisplayPoint {
    double x = 0, y = 0;
    bool operator==(const DisplayPoint&) const = default;
};

struct DisplayRect {
    double x = 0, y = 0, width = 0, height = 0;

    double minX() const { return x; }
    double minY() const { return y; }
    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
    // Zero (or negative) width or height, or a coordinate that is not a number.
    bool isEmpty() const {
        return !(width > 0) || !(height > 0) || !std::isfinite(x) || !std::isfinite(y) ||
               !std::isfinite(width) || !std::isfinite(height);
    }
    // The smallest rectangle holding both; an empty rectangle adds nothing.
    DisplayRect united(const DisplayRect& other) const {
        if (other.isEmpty()) return *this;
        if (isEmpty()) return other;
        double left = std::min(minX(), other.minX()), top = std::min(minY(), other.minY());
        double right = std::max(maxX(), other.maxX()), bottom = std::max(maxY(), other.maxY());
        return {left, top, right - left, bottom - top};
    }
    bool operator==(const DisplayRect&) const = default;
};

}  // namespace quorvel
