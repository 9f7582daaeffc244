#include "platform/linux/x11/x11_monitors.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>

namespace quorvel::x11 {

namespace {

std::string atomName(Display* display, Atom atom) {
    if (atom == None) return {};
    char* name = XGetAtomName(display, atom);
    if (name == nullptr) return {};
    std::string result(name);
    XFree(name);
    return result;
}

std::string outputName(Display* display, XRRScreenResources* resources, RROutput output) {
    XRROutputInfo* info = XRRGetOutputInfo(display, resources, output);
    if (info == nullptr) return {};
    std::string name(info->name, static_cast<std::size_t>(std::max(0, info->nameLen)));
    XRRFreeOutputInfo(info);
    return name;
}

std::string outputProductName(Display* display, RROutput output) {
    // With only-if-exists set to True, None means that no client has ever named this property, so
    // no output can carry it and the request is skipped.
    Atom edidAtom = XInternAtom(display, RR_PROPERTY_RANDR_EDID, True);
    if (edidAtom == None) return {};
    Atom actualType = None;
    int actualFormat = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    // The length counts 32-bit units, so 256 asks for up to 1024 bytes, more than the 128-byte
    // base block that edidProductName reads.
    int status = XRRGetOutputProperty(display, output, edidAtom, 0, 256, False, False, AnyPropertyType,
                                      &actualType, &actualFormat, &count, &remaining, &data);
    std::string name;
    if (status == Success && data != nullptr && actualFormat == 8) name = edidProductName(data, count);
    if (data != nullptr) XFree(data);
    return name;
}

}  // namespace

std::string edidProductName(const unsigned char* edid, std::size_t size) {
    // Four 18-byte descriptors start at byte 54 of the base block; a display
    // descriptor begins 00 00 00 <tag> 00 and carries 13 bytes of text ended by LF.
    for (std::size_t offset = 54; offset + 18 <= std::min<std::size_t>(size, 126); offset += 18) {
        const unsigned char* d = edid + offset;
        if (d[0] != 0 || d[1] != 0 || d[2] != 0 || d[3] != 0xFC) continue;
        std::string text;
        for (std::size_t i = 5; i < 18 && d[i] != 0x0A && d[i] != 0; ++i) {
            if (d[i] >= 0x20 && d[i] < 0x7F) text.push_back(static_cast<char>(d[i]));
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        return text;
    }
    return {};
}

std::vector<Monitor> listMonitors(Display* display, bool readNames) {
    std::vector<Monitor> monitors;
    Window root = DefaultRootWindow(display);
    int eventBase = 0, errorBase = 0;
    if (XRRQueryExtension(display, &eventBase, &errorBase)) {
        int count = 0;
        XRRMonitorInfo* infos = XRRGetMonitors(display, root, False, &count);
        // The resources serve only the output-name fallback, so the geometry-only path saves this
        // request.
        XRRScreenResources* resources =
            infos != nullptr && readNames ? XRRGetScreenResourcesCurrent(display, root) : nullptr;
        for (int i = 0; i < count; ++i) {
            const XRRMonitorInfo& info = infos[i];
            Monitor monitor;
            if (readNames) {
                monitor.outputName = atomName(display, info.name);
                if (monitor.outputName.empty() && info.noutput > 0 && resources != nullptr)
                    monitor.outputName = outputName(display, resources, info.outputs[0]);
                if (info.noutput > 0) monitor.productName = outputProductName(display, info.outputs[0]);
                if (monitor.productName.empty()) monitor.productName = monitor.outputName;
            }
            monitor.x = info.x;
            monitor.y = info.y;
            monitor.width = info.width;
            monitor.height = info.height;
            monitor.primary = info.primary != 0;
            // A monitor without area is dropped here, which can leave the list empty and lead to
            // the whole-screen entry below.
            if (monitor.width > 0 && monitor.height > 0) monitors.push_back(std::move(monitor));
        }
        if (resources != nullptr) XRRFreeScreenResources(resources);
        if (infos != nullptr) XRRFreeMonitors(infos);
    }
    if (monitors.empty()) {
        Monitor whole;
        whole.outputName = "screen";
        whole.productName = "screen";
        whole.width = DisplayWidth(display, DefaultScreen(display));
        whole.height = DisplayHeight(display, DefaultScreen(display));
        monitors.push_back(std::move(whole));
    }
    auto primary = std::find_if(monitors.begin(), monitors.end(), [](const Monitor& m) { return m.primary; });
    if (primary == monitors.end()) primary = monitors.begin();
    // Rotating only up to the primary keeps the others in server order: A, B, C with C primary
    // becomes C, A, B.
    std::rotate(monitors.begin(), primary, primary + 1);
    // Flags are rewritten by position, so a list with no primary, or with several marked, still
    // ends with just the first one set.
    for (std::size_t i = 0; i < monitors.size(); ++i) monitors[i].primary = (i == 0);
    return monitors;
}

}  // namespace quorvel::x11
