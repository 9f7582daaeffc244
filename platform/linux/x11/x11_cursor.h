#pragma once

#include <climits>
#include <cstdint>
#include <vector>

#include "platform/linux/x11/x11_damage.h"

namespace quorvel {

// The pointer as the captured picture shows it: where it is, and its image (XFixes),
// drawn into the grabbed BGRA pixels since the X server leaves it out of them. Used by
// one thread with its own display connection.
class X11Cursor {
public:
    X11Cursor(Display* display, Window root) : display_(display), root_(root) {}

    // The cursor's image changed: it is fetched again before the next drawing.
    void markStale() { stale_ = true; }

    // Reads the pointer position. True when the pointer moved where it shows in (or
    // leaves) `rect`, or its image changed while it is there.
    bool pointerChanged(const X11Rect& rect);

    // Fetches the image again when it is stale, and draws it over `pixels`, the BGRA
    // picture of `rect` (`stride` bytes per row).
    void draw(std::uint8_t* pixels, int stride, const X11Rect& rect);

private:
    void refresh();
    static bool near(const X11Rect& rect, int x, int y);

    Display* display_;
    Window root_;
    bool stale_ = true;
    std::vector<std::uint32_t> image_;  // premultiplied ARGB
    int width_ = 0, height_ = 0, hotX_ = 0, hotY_ = 0;
    int x_ = INT_MIN / 2, y_ = INT_MIN / 2;
};

}  // namespace quorvel
