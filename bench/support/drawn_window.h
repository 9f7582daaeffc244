#pragma once

// What the screen benchmarks draw for the capture to see: a window covering the screen
// (override-redirect, so no window manager moves it) on an X connection of its own, and
// a 60 Hz loop to change it by. The window belongs to the thread that uses it: one
// thread at a time draws. Header only.

#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace quorvel::bench {

class DrawnWindow {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::microseconds frameInterval{16'667};

    // Opens `displayName` and maps a window of `width` x `height` at the top-left in
    // `background`; ok() is false when the display could not be opened.
    DrawnWindow(const std::string& displayName, int width, int height, unsigned long background)
        : width_(width), height_(height) {
        display_ = XOpenDisplay(displayName.c_str());
        if (!display_) return;
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.background_pixel = background;
        window_ =
            XCreateWindow(display_, DefaultRootWindow(display_), 0, 0, unsigned(width), unsigned(height), 0,
                          CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
        XMapRaised(display_, window_);
        gc_ = XCreateGC(display_, window_, 0, nullptr);
        XSync(display_, False);
    }
    ~DrawnWindow() {
        if (!display_) return;
        XFreeGC(display_, gc_);
        XDestroyWindow(display_, window_);
        XSync(display_, False);
        XCloseDisplay(display_);
    }
    DrawnWindow(const DrawnWindow&) = delete;
    DrawnWindow& operator=(const DrawnWindow&) = delete;

    bool ok() const { return display_ != nullptr; }
    int width() const { return width_; }
    int height() const { return height_; }
    Display* display() const { return display_; }

    void fill(int x, int y, int w, int h, unsigned long colour) {
        XSetForeground(display_, gc_, colour);
        XFillRectangle(display_, window_, gc_, x, y, unsigned(w), unsigned(h));
    }
    void text(int x, int y, const std::string& s, unsigned long colour) {
        XSetForeground(display_, gc_, colour);
        XDrawString(display_, window_, gc_, x, y, s.data(), int(s.size()));
    }
    // Copies the window's own pixels from (fromX, fromY) to (toX, toY).
    void copy(int fromX, int fromY, int w, int h, int toX, int toY) {
        XCopyArea(display_, window_, window_, gc_, fromX, fromY, unsigned(w), unsigned(h), toX, toY);
    }
    // Waits until the X server has drawn everything asked so far; the time it returned.
    Clock::time_point sync() {
        XSync(display_, False);
        return Clock::now();
    }

    // Calls `frame(n)` for n = 1, 2, ... on 60 Hz ticks, the first at once, until it
    // returns false or `stop` is set.
    template <class Frame>
    static void at60Hz(const std::atomic<bool>& stop, Frame&& frame) {
        auto next = Clock::now();
        for (long n = 1; !stop; ++n) {
            if (!frame(n)) return;
            next += frameInterval;
            std::this_thread::sleep_until(next);
        }
    }

private:
    Display* display_ = nullptr;
    Window window_ = 0;
    GC gc_ = nullptr;
    int width_, height_;
};

}  // namespace quorvel::bench
