/*
 * Turns the X server's damage and cursor events into two answers for the capture: whether a
 * rectangle changed and whether the cursor image did. The constructor subscribes to both, and
 * drainEvents empties the event queue, then fetches the damaged area once for however many notices
 * arrived.
 */
#include "platform/linux/x11/x11_damage.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

#include "platform/linux/c_handle.h"
#include "platform/screen_capture.h"

namespace quorvel {

X11Damage::X11Damage(Display* display, Window root) : display_(display), root_(root) {
    int error = 0;
    if (!XDamageQueryExtension(display_, &damageEvent_, &error) ||
        !XFixesQueryExtension(display_, &fixesEvent_, &error)) {
        throw CaptureError("The X server lacks the DAMAGE or XFIXES extension.");
    }
    damage_ = XDamageCreate(display_, root_, XDamageReportNonEmpty);
    region_ = XFixesCreateRegion(display_, nullptr, 0);
    XFixesSelectCursorInput(display_, root_, XFixesDisplayCursorNotifyMask);
    XSync(display_, False);
}

X11Damage::~X11Damage() {
    if (damage_) XDamageDestroy(display_, damage_);
    if (region_) XFixesDestroyRegion(display_, region_);
}

bool X11Damage::drainEvents(const X11Rect& rect, bool& cursorChanged) {
    bool damaged = false, changed = false;
    while (XPending(display_)) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == damageEvent_ + XDamageNotify) damaged = true;
        if (event.type == fixesEvent_ + XFixesCursorNotify) cursorChanged = true;
    }
    if (damaged) {
        // Moves the accumulated damage into region_ and empties it on the server. With
        // XDamageReportNonEmpty the next notice comes only once the damage has gone from empty to
        // non-empty, so this must run even for changes outside rect.
        XDamageSubtract(display_, damage_, None, region_);
        int count = 0;
        const CHandle<XRectangle, XFree> rects(XFixesFetchRegion(display_, region_, &count));
        for (int i = 0; rects && i < count && !changed; ++i) {
            const XRectangle& r = rects.get()[i];
            // Edges are half-open: damage starting at x 150 does not touch a rectangle covering
            // 100 to 149.
            changed = r.x < rect.x + rect.width && r.x + r.width > rect.x && r.y < rect.y + rect.height &&
                      r.y + r.height > rect.y;
        }
    }
    return changed;
}

}  // namespace quorvel
