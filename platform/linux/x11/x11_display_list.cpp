/*
 * Lists the RandR monitors of an X server as screens and reports changes to them. Queries share
 * one connection under mutex_, while the watcher thread waits on a second one, so the two do not
 * take each other's events or replies. The change handler is copied under its own mutex and called
 * on the watcher thread with neither mutex held, so it can query the screens again.
 */
#include "platform/linux/x11/x11_display_list.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/display_id.h"
#include "platform/linux/x11/x11_errors.h"
#include "platform/linux/x11/x11_monitors.h"

namespace quorvel {

std::shared_ptr<X11DisplayList> X11DisplayList::open(const std::string& displayName) {
    const char* name = displayName.empty() ? nullptr : displayName.c_str();
    Display* display = XOpenDisplay(name);
    if (!display) return nullptr;
    x11::installNonFatalErrorHandler();
    // May be null: screens can still be listed then, but no watcher starts and changes go
    // unreported.
    Display* watchDisplay = XOpenDisplay(name);
    return std::make_shared<X11DisplayList>(Tag{}, display, watchDisplay);
}

X11DisplayList::X11DisplayList(Tag, Display* display, Display* watchDisplay)
    : display_(display), watchDisplay_(watchDisplay) {
    if (watchDisplay_) watcher_.start([this] { watch(); });
}

X11DisplayList::~X11DisplayList() {
    // Joined first, because the watcher reads watchDisplay_ until it ends.
    watcher_.stop();
    if (watchDisplay_) XCloseDisplay(watchDisplay_);
    XCloseDisplay(display_);
}

std::vector<ScreenEntry> X11DisplayList::screens() {
    std::lock_guard lock(mutex_);
    std::vector<ScreenEntry> out;
    for (const auto& m : x11::listMonitors(display_)) {
        out.push_back({displayIdFor(m.outputName), m.productName.empty() ? m.outputName : m.productName});
    }
    return out;
}

std::uint32_t X11DisplayList::mainDisplayID() {
    std::lock_guard lock(mutex_);
    const auto monitors = x11::listMonitors(display_);  // the primary first
    return monitors.empty() ? 0 : displayIdFor(monitors.front().outputName);
}

void X11DisplayList::setChangeHandler(std::function<void()> handler) {
    std::lock_guard lock(handlerMutex_);
    handler_ = std::move(handler);
}

void X11DisplayList::watch() {
    int eventBase = 0, errorBase = 0;
    if (!XRRQueryExtension(watchDisplay_, &eventBase, &errorBase)) return;
    XRRSelectInput(watchDisplay_, DefaultRootWindow(watchDisplay_),
                   RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    // Xlib buffers the selection; it has to reach the server before the thread sleeps on the
    // socket.
    XFlush(watchDisplay_);
    for (;;) {
        if (!watcher_.wait(watchDisplay_, -1)) return;
        bool changed = false;
        while (XPending(watchDisplay_) > 0) {
            XEvent event;
            XNextEvent(watchDisplay_, &event);
            XRRUpdateConfiguration(&event);
            // RRNotify carries both the CRTC and the output changes, as subtypes of one event.
            if (event.type == eventBase + RRScreenChangeNotify || event.type == eventBase + RRNotify)
                changed = true;
        }
        if (!changed) continue;
        std::function<void()> handler;
        {
            std::lock_guard lock(handlerMutex_);
            handler = handler_;
        }
        if (handler) handler();
    }
}

}  // namespace quorvel
