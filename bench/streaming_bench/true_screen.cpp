/*
 * Obtains pictures from two sides, the X server's screen and a decoder's output, and measures how
 * far apart they are. grabScreen copies the root window into RGB and video-range luma and notes
 * the pointer's rectangle; Yuv420 packs decoded frames into planes without row padding. compare
 * then walks both pixel by pixel, skipping that rectangle, and returns PSNR for luma and RGB. Each
 * X function opens and closes a connection of its own, so they share no state.
 */
#include "bench/streaming_bench/true_screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quorvel::bench {
namespace {

double psnrOf(double squaredError, double samples) {
    const double mse = squaredError / samples;
    // The cut-off avoids dividing by zero for identical pictures. A mean squared error of 1 gives
    // about 48.1 dB; zero samples give NaN.
    return mse <= 1e-10 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

std::uint8_t clampByte(double v) {
    return std::uint8_t(std::clamp(std::lround(v), 0l, 255l));
}

}  // namespace

Yuv420 Yuv420::of(const AVFrame& frame) {
    Yuv420 p;
    const int w = frame.width, h = frame.height, cw = w / 2, ch = h / 2;
    const bool planar = frame.format == AV_PIX_FMT_YUV420P || frame.format == AV_PIX_FMT_YUVJ420P;
    // Returned before any size is set, so empty() is true and compare() answers NaN.
    if (!planar && frame.format != AV_PIX_FMT_NV12) return p;
    p.width = w;
    p.height = h;
    p.y.resize(std::size_t(w) * std::size_t(h));
    p.u.resize(std::size_t(cw) * std::size_t(ch));
    p.v.resize(p.u.size());
    // Copied row by row because linesize may exceed the width through padding, or be negative for
    // a bottom-up frame.
    for (int row = 0; row < h; ++row)
        std::memcpy(&p.y[std::size_t(row) * std::size_t(w)],
                    frame.data[0] + std::ptrdiff_t(row) * frame.linesize[0], std::size_t(w));
    for (int row = 0; row < ch; ++row) {
        for (int x = 0; x < cw; ++x) {
            const std::size_t at = std::size_t(row) * std::size_t(cw) + std::size_t(x);
            if (planar) {
                p.u[at] = frame.data[1][std::ptrdiff_t(row) * frame.linesize[1] + x];
                p.v[at] = frame.data[2][std::ptrdiff_t(row) * frame.linesize[2] + x];
            } else {
                // NV12 interleaves Cb and Cr in one plane, so a pair takes two bytes.
                p.u[at] = frame.data[1][std::ptrdiff_t(row) * frame.linesize[1] + 2 * x];
                p.v[at] = frame.data[1][std::ptrdiff_t(row) * frame.linesize[1] + 2 * x + 1];
            }
        }
    }
    return p;
}

Yuv420 Yuv420::ofNv12(const std::uint8_t* nv12, int width, int height) {
    Yuv420 p;
    p.width = width;
    p.height = height;
    const std::size_t luma = std::size_t(width) * std::size_t(height);
    p.y.assign(nv12, nv12 + luma);
    p.u.resize(luma / 4);
    p.v.resize(luma / 4);
    for (std::size_t i = 0; i < luma / 4; ++i) {
        p.u[i] = nv12[luma + 2 * i];
        p.v[i] = nv12[luma + 2 * i + 1];
    }
    return p;
}

std::optional<ScreenPicture> grabScreen(const std::string& name) {
    Display* d = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (!d) return std::nullopt;
    const Window root = DefaultRootWindow(d);
    XWindowAttributes attributes{};
    XGetWindowAttributes(d, root, &attributes);
    XImage* image =
        XGetImage(d, root, 0, 0, unsigned(attributes.width), unsigned(attributes.height), AllPlanes, ZPixmap);
    std::optional<ScreenPicture> picture;
    // Only this layout is converted; another one leaves `picture` empty. With these masks a
    // little-endian pixel lies in memory as blue, green, red and an unused byte, the order read
    // below.
    if (image && image->bits_per_pixel == 32 && image->red_mask == 0xFF0000 && image->green_mask == 0xFF00 &&
        image->blue_mask == 0xFF) {
        ScreenPicture p;
        p.width = image->width;
        p.height = image->height;
        p.luma.resize(std::size_t(p.width) * std::size_t(p.height));
        p.rgb.resize(p.luma.size() * 3);
        for (int y = 0; y < p.height; ++y) {
            const auto* row = reinterpret_cast<const std::uint8_t*>(image->data) +
                              std::ptrdiff_t(y) * image->bytes_per_line;
            for (int x = 0; x < p.width; ++x) {
                const int b = row[4 * x], g = row[4 * x + 1], r = row[4 * x + 2];
                const std::size_t at = std::size_t(y) * std::size_t(p.width) + std::size_t(x);
                p.rgb[3 * at] = std::uint8_t(r);
                p.rgb[3 * at + 1] = std::uint8_t(g);
                p.rgb[3 * at + 2] = std::uint8_t(b);
                // Scales 0-255 to 16-235: white gives 16 + 219 = 235, and pure red 16 + 0.2126 *
                // 219 = 62.6, stored as 63.
                p.luma[at] = clampByte(16 + (0.2126 * r + 0.7152 * g + 0.0722 * b) * 219.0 / 255.0);
            }
        }
        if (XFixesCursorImage* cursor = XFixesGetCursorImage(d)) {
            // The cursor's position is that of its hotspot, so the hotspot's offset is taken off
            // to get the image's left edge: 100 with an offset of 4 gives 96. Without a cursor
            // image the rectangle stays 0 x 0 and excludes nothing.
            p.pointerX = cursor->x - cursor->xhot;
            p.pointerY = cursor->y - cursor->yhot;
            p.pointerWidth = cursor->width;
            p.pointerHeight = cursor->height;
            XFree(cursor);
        }
        picture = std::move(p);
    }
    // Reached whether or not the layout fitted; the picture owns copies, so the image can go.
    if (image) XDestroyImage(image);
    XCloseDisplay(d);
    return picture;
}

PicturePsnr compare(const Yuv420& held, const ScreenPicture& screen) {
    PicturePsnr out;
    if (held.width != screen.width || held.height != screen.height || held.empty()) return {NAN, NAN};
    const int w = held.width, h = held.height;
    double lumaError = 0, rgbError = 0, pixels = 0;
    const auto underPointer = [&](int x, int y) {
        return x >= screen.pointerX && x < screen.pointerX + screen.pointerWidth && y >= screen.pointerY &&
               y < screen.pointerY + screen.pointerHeight;
    };
    for (int y = 0; y < h; ++y) {
        // Squared luma differences are whole numbers, so each row is summed exactly before it
        // joins the floating-point total.
        std::int64_t lumaRow = 0;
        double rgbRow = 0;
        for (int x = 0; x < w; ++x) {
            if (underPointer(x, y)) continue;
            pixels += 1;
            const std::size_t at = std::size_t(y) * std::size_t(w) + std::size_t(x);
            // Four luma pixels share a chroma sample: at width 1280, pixel (5, 3) uses 1 * 640 + 2
            // = 642. The min keeps the last column of an odd width on the last sample of its row.
            const std::size_t c =
                std::size_t(y / 2) * std::size_t(w / 2) + std::size_t(std::min(x / 2, w / 2 - 1));
            const int dy = int(held.y[at]) - int(screen.luma[at]);
            lumaRow += dy * dy;
            // BT.709 video range to RGB.
            const double yy = 1.164383 * (double(held.y[at]) - 16);
            const double cb = double(held.u[c]) - 128, cr = double(held.v[c]) - 128;
            // Decoded values can fall outside the RGB range, hence the clamp. Luma 235 with
            // neutral chroma (128) comes back as 255 in all three channels.
            const int r = clampByte(yy + 1.792741 * cr), g = clampByte(yy - 0.213249 * cb - 0.532909 * cr),
                      b = clampByte(yy + 2.112402 * cb);
            const int dr = r - screen.rgb[3 * at], dg = g - screen.rgb[3 * at + 1],
                      db = b - screen.rgb[3 * at + 2];
            rgbRow += double(dr * dr + dg * dg + db * db);
        }
        lumaError += double(lumaRow);
        rgbError += rgbRow;
    }
    out.luma = psnrOf(lumaError, pixels);
    // Three channels were summed for each pixel, so the mean is over three times as many samples.
    out.rgb = psnrOf(rgbError, 3 * pixels);
    return out;
}

void parkPointer(const std::string& name) {
    Display* d = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (!d) return;
    const Window root = DefaultRootWindow(d);
    XWindowAttributes attributes{};
    XGetWindowAttributes(d, root, &attributes);
    // With the root window as destination the coordinates are absolute, and the last pixel is at
    // size minus one.
    XWarpPointer(d, None, root, 0, 0, 0, 0, attributes.width - 1, attributes.height - 1);
    // Waits until the server has handled the warp, so a grab made after this returns finds the
    // pointer already moved.
    XSync(d, False);
    XCloseDisplay(d);
}

}  // namespace quorvel::bench
