/*
 * Tracks the pointer and blends its image into a grabbed picture. pointerChanged stores the
 * position that draw later uses, so the cursor lands where the last successful query found it. The
 * image is fetched lazily: the stale flag stays set until draw calls refresh, and until then
 * pointerChanged keeps returning true while the pointer is near the rectangle.
 */
#include "platform/linux/x11/x11_cursor.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <cstddef>

#include "platform/linux/c_handle.h"

namespace quorvel {

bool X11Cursor::near(const X11Rect& rect, int x, int y) {
    // Margin: a cursor image can reach into the rectangle from just outside it.
    constexpr int margin = 64;
    return x >= rect.x - margin && x < rect.x + rect.width + margin && y >= rect.y - margin &&
           y < rect.y + rect.height + margin;
}

bool X11Cursor::pointerChanged(const X11Rect& rect) {
    Window rootReturn, child;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(display_, root_, &rootReturn, &child, &x, &y, &wx, &wy, &mask)) return false;
    const bool moved = x != x_ || y != y_;
    // Tested against the old position before it is overwritten, so a pointer that just left still
    // causes a redraw that erases it.
    const bool wasInside = near(rect, x_, y_);
    x_ = x;
    y_ = y;
    const bool isInside = near(rect, x, y);
    return (moved && (isInside || wasInside)) || (stale_ && isInside);
}

void X11Cursor::refresh() {
    // Cleared even if the fetch fails: the image is then empty and draw paints nothing until the
    // next markStale.
    stale_ = false;
    const CHandle<XFixesCursorImage, XFree> image(XFixesGetCursorImage(display_));
    if (!image) {
        image_.clear();
        return;
    }
    width_ = image->width;
    height_ = image->height;
    hotX_ = image->xhot;
    hotY_ = image->yhot;
    image_.resize(std::size_t(width_) * std::size_t(height_));
    // XFixes hands out premultiplied ARGB, one pixel per unsigned long.
    for (std::size_t i = 0; i < image_.size(); ++i) image_[i] = std::uint32_t(image->pixels[i]);
}

void X11Cursor::draw(std::uint8_t* pixels, int stride, const X11Rect& rect) {
    if (stale_) refresh();
    if (image_.empty()) return;
    // The hotspot is the image pixel that sits on the pointer position: pointer 500, hotspot 4,
    // rectangle at 400 gives left 96. It may be negative, and the loops clip each pixel.
    const int left = x_ - hotX_ - rect.x;
    const int top = y_ - hotY_ - rect.y;
    for (int cy = 0; cy < height_; ++cy) {
        const int y = top + cy;
        if (y < 0 || y >= rect.height) continue;
        std::uint8_t* row = pixels + std::ptrdiff_t(y) * stride;
        for (int cx = 0; cx < width_; ++cx) {
            const int x = left + cx;
            if (x < 0 || x >= rect.width) continue;
            const std::uint32_t p = image_[std::size_t(cy) * std::size_t(width_) + std::size_t(cx)];
            const unsigned a = p >> 24;
            if (a == 0) continue;
            std::uint8_t* d = row + 4 * x;
            for (int c = 0; c < 3; ++c) {
                const unsigned s = (p >> (8 * c)) & 0xFF;
                // The source is already multiplied by its alpha, so only the destination is
                // scaled, with 127 added for rounding. With s 128, a 128 and d 200: 128 + (200 *
                // 127 + 127) / 255 = 228.
                d[c] = std::uint8_t(std::min(255u, s + (d[c] * (255 - a) + 127) / 255));
            }
        }
    }
}

}  // namespace quorvel
