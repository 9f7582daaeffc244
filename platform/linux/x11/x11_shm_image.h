#pragma once

#include <cstdint>

typedef struct _XDisplay Display;
typedef struct _XImage XImage;
typedef unsigned long Window;

namespace quorvel {

// A 32-bit image of one rectangle of the root window in System V shared memory
// (MIT-SHM), so a grab costs one copy inside the X server and none over the socket.
// The segment is marked for removal as soon as both sides attached it, so it never
// outlives the process. Used by one thread with its own display connection.
class X11ShmImage {
public:
    // Throws CaptureError when the server does not share images or the screen is not
    // 32-bit true colour.
    X11ShmImage(Display* display, int width, int height);
    ~X11ShmImage();
    X11ShmImage(const X11ShmImage&) = delete;
    X11ShmImage& operator=(const X11ShmImage&) = delete;

    // Copies the root window's pixels at (x, y) into the image; false on failure (the
    // rectangle left the screen).
    bool grab(Window root, int x, int y);

    // BGRA pixels, `stride` bytes per row.
    std::uint8_t* data() const;
    int stride() const;
    int width() const { return width_; }
    int height() const { return height_; }

private:
    struct Segment;
    void release();

    Display* display_;
    int width_, height_;
    XImage* image_ = nullptr;
    Segment* segment_ = nullptr;
    bool attached_ = false;
};

}  // namespace quorvel
