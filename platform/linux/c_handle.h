#pragma once

// One owning handle for objects of C libraries: `CHandle<T, free>` is a unique_ptr
// that hands its pointer to the library's own release function when it goes, and
// never calls it for a null pointer. The release function's result, if any, is
// ignored (XFree and XCloseDisplay return int, the unref functions a pointer).
//
//   CHandle<xkb_keymap, xkb_keymap_unref> keymap(xkb_keymap_new_from_names(...));
//   CHandle<XRRMonitorInfo, XRRFreeMonitors> monitors(XRRGetMonitors(...));
//   CHandle<KeySym, XFree> syms(XGetKeyboardMapping(...));

#include <memory>

namespace quorvel {

template <auto release>
struct CRelease {
    template <class T>
    void operator()(T* object) const noexcept {
        if (object != nullptr) static_cast<void>(release(object));
    }
};

template <class T, auto release>
using CHandle = std::unique_ptr<T, CRelease<release>>;

}  // namespace quorvel
