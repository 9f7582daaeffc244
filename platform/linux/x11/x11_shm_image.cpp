/*
 * Sets up one XImage whose pixels live in a segment mapped by both this process and the X server,
 * then refills it on every grab. The constructor creates image, segment and attachment in that
 * order, and each failing step calls release() before it throws, because a destructor does not run
 * for an object whose constructor threw. Successive grabs overwrite the same buffer, so a pointer
 * from data() stays put while its contents change.
 */
#include "platform/linux/x11/x11_shm_image.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include "platform/screen_capture.h"

namespace quorvel {

struct X11ShmImage::Segment {
    XShmSegmentInfo info{};
};

X11ShmImage::X11ShmImage(Display* display, int width, int height)
    : display_(display), width_(width), height_(height), segment_(new Segment) {
    int major = 0, minor = 0;
    Bool pixmaps = False;
    if (!XShmQueryVersion(display_, &major, &minor, &pixmaps)) {
        release();
        throw CaptureError("The X server does not share images (MIT-SHM).");
    }
    const int screen = DefaultScreen(display_);
    XShmSegmentInfo& shm = segment_->info;
    image_ =
        XShmCreateImage(display_, DefaultVisual(display_, screen), unsigned(DefaultDepth(display_, screen)),
                        ZPixmap, nullptr, &shm, unsigned(width), unsigned(height));
    if (!image_ || image_->bits_per_pixel != 32) {
        release();
        throw CaptureError("The X screen is not a 32-bit true-colour screen.");
    }
    // The size comes from the row length Xlib chose: 1080 rows of 7680 bytes take 8294400 bytes.
    shm.shmid = shmget(IPC_PRIVATE, std::size_t(image_->bytes_per_line) * std::size_t(image_->height),
                       IPC_CREAT | 0600);
    if (shm.shmid < 0) {
        release();
        throw CaptureError("Shared memory for the screen image is not available.");
    }
    shm.shmaddr = image_->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
    shm.readOnly = False;
    const bool attached = shm.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(display_, &shm);
    // XShmAttach only queues a request, so the server must have handled it before the segment is
    // marked for removal below.
    XSync(display_, False);
    shmctl(shm.shmid, IPC_RMID, nullptr);  // freed once both sides detach
    if (!attached) {
        release();
        throw CaptureError("The X server cannot attach the screen image.");
    }
    attached_ = true;
}

X11ShmImage::~X11ShmImage() {
    release();
}

// Copes with a half-built object: each step is guarded, and the cleared members make a second call
// harmless.
void X11ShmImage::release() {
    if (segment_) {
        XShmSegmentInfo& shm = segment_->info;
        if (attached_) XShmDetach(display_, &shm);
        if (image_) {
            // The pixels belong to the segment, so the image lets go of them before it is
            // destroyed; shmdt unmaps them.
            image_->data = nullptr;
            XDestroyImage(image_);
        }
        if (shm.shmaddr && shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm.shmaddr);
        delete segment_;
    }
    segment_ = nullptr;
    image_ = nullptr;
    attached_ = false;
}

bool X11ShmImage::grab(Window root, int x, int y) {
    return XShmGetImage(display_, root, image_, x, y, AllPlanes);
}

std::uint8_t* X11ShmImage::data() const {
    return reinterpret_cast<std::uint8_t*>(image_->data);
}

int X11ShmImage::stride() const {
    return image_->bytes_per_line;
}

}  // namespace quorvel
