#pragma once

// Include it after every other header: Xlib's macros (None, Bool, Status) clash with
// names in them.
//
// A small window on the X display whose colour changes every few tens of milliseconds,
// so the screen capture keeps producing frames while a test needs a stream that flows.

#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace quorvel::test {

class ScreenAnimator {
public:
    // Shows the window at (x, y) of the root window and starts changing it.
    ScreenAnimator(int x = 200, int y = 200) {
        display_ = XOpenDisplay(nullptr);
        if (!display_) return;
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.background_pixel = 0x202020;
        window_ = XCreateWindow(display_, DefaultRootWindow(display_), x, y, 320, 240, 0, CopyFromParent,
                                InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
        XMapRaised(display_, window_);
        XSync(display_, False);
        thread_ = std::thread([this] {
            std::uint32_t step = 0;
            while (!stop_) {
                step += 1;
                const unsigned long colour =
                    ((step * 53) & 0xFF) << 16 | ((step * 97) & 0xFF) << 8 | (step * 29 & 0xFF);
                XSetWindowBackground(display_, window_, colour);
                XClearWindow(display_, window_);
                XSync(display_, False);
                std::this_thread::sleep_for(std::chrono::milliseconds(40));
            }
        });
    }
    ~ScreenAnimator() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (!display_) return;
        XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }
    ScreenAnimator(const ScreenAnimator&) = delete;
    ScreenAnimator& operator=(const ScreenAnimator&) = delete;

    bool running() const { return display_ != nullptr; }

private:
    Display* display_ = nullptr;
    Window window_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace quorvel::test
