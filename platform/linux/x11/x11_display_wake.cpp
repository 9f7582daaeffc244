/*
 * Wakes the screen over a short-lived connection, dealing with the screen saver first and then
 * with the monitor's power level.
 */
#include "platform/linux/x11/x11_display_wake.h"

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>

#include "platform/linux/x11/x11_display.h"

namespace quorvel::X11DisplayWake {

bool wake(const std::string& displayName) {
    // A busy server is given 200 ms here instead of the default second.
    x11::DisplayHandle handle = x11::openDisplay(displayName, std::chrono::milliseconds(200));
    Display* display = handle.get();
    if (display == nullptr) return false;
    XResetScreenSaver(display);
    XForceScreenSaver(display, ScreenSaverReset);
    int eventBase = 0, errorBase = 0;
    if (DPMSQueryExtension(display, &eventBase, &errorBase) && DPMSCapable(display)) {
        CARD16 level = 0;
        BOOL enabled = False;
        // Forcing a level needs DPMS enabled; a monitor with DPMS off is on already.
        if (DPMSInfo(display, &level, &enabled) && enabled && level != DPMSModeOn)
            DPMSForceLevel(display, DPMSModeOn);
    }
    // Waits until the server has handled the requests, before the handle closes the connection.
    XSync(display, False);
    return true;
}

}  // namespace quorvel::X11DisplayWake
