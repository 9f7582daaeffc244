/*
 * Takes a one-time snapshot of a compositor's monitors over a short-lived connection.
 * listOutputs() makes two round trips: the first announces the globals, which global() binds, and
 * the second delivers the mode and logical geometry that the listeners write into each Entry. What
 * was gathered is then completed, filtered and ordered with the main output first. The listeners
 * run only inside those round trips, on the calling thread, so the shared Listing needs no lock.
 */
#include "platform/linux/wayland/wayland_outputs.h"

#include <wayland-client.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "xdg-output-unstable-v1-client-protocol.h"

namespace quorvel::wayland {

namespace {

// One monitor while its events come in. The listeners hold a raw pointer to it, so it has to stay
// at the same address until the proxies are destroyed; Listing therefore keeps entries by
// unique_ptr, and its vector may grow freely.
struct Entry {
    wl_output* output = nullptr;
    zxdg_output_v1* xdg = nullptr;
    Output info;
};

struct Listing {
    zxdg_output_manager_v1* manager = nullptr;
    std::vector<std::unique_ptr<Entry>> entries;
};

void outputGeometry(void*, wl_output*, int32_t, int32_t, int32_t, int32_t, int32_t, const char* make,
                    const char* model, int32_t) {
    (void)make;
    (void)model;
}
void outputMode(void* data, wl_output*, uint32_t flags, int32_t width, int32_t height, int32_t) {
    auto* e = static_cast<Entry*>(data);
    // A compositor may list other modes too; only the one in use counts.
    if (flags & WL_OUTPUT_MODE_CURRENT) {
        e->info.pixelWidth = width;
        e->info.pixelHeight = height;
    }
}
void outputDone(void*, wl_output*) {}
void outputScale(void*, wl_output*, int32_t) {}
// The two null slots are for events that wl_output gained in version 4. They cannot arrive, since
// global() binds version 2 at most; raising that limit needs handlers here first.
const wl_output_listener kOutputListener = {outputGeometry, outputMode, outputDone,
                                            outputScale,    nullptr,    nullptr};

void xdgPosition(void* data, zxdg_output_v1*, int32_t x, int32_t y) {
    auto* e = static_cast<Entry*>(data);
    e->info.x = x;
    e->info.y = y;
}
void xdgSize(void* data, zxdg_output_v1*, int32_t w, int32_t h) {
    auto* e = static_cast<Entry*>(data);
    e->info.width = w;
    e->info.height = h;
}
void xdgDone(void*, zxdg_output_v1*) {}
void xdgName(void* data, zxdg_output_v1*, const char* name) {
    static_cast<Entry*>(data)->info.name = name ? name : "";
}
void xdgDescription(void* data, zxdg_output_v1*, const char* description) {
    static_cast<Entry*>(data)->info.description = description ? description : "";
}
const zxdg_output_v1_listener kXdgListener = {xdgPosition, xdgSize, xdgDone, xdgName, xdgDescription};

void global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
    auto* l = static_cast<Listing*>(data);
    if (std::strcmp(interface, wl_output_interface.name) == 0) {
        auto e = std::make_unique<Entry>();
        e->output = static_cast<wl_output*>(
            wl_registry_bind(registry, name, &wl_output_interface, std::min(version, 2u)));
        wl_output_add_listener(e->output, &kOutputListener, e.get());
        l->entries.push_back(std::move(e));
    } else if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0) {
        // Name and description exist from version 2 of xdg-output on; with version 1 both strings
        // stay empty.
        l->manager = static_cast<zxdg_output_manager_v1*>(
            wl_registry_bind(registry, name, &zxdg_output_manager_v1_interface, std::min(version, 3u)));
    }
}
void globalRemove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistryListener = {global, globalRemove};

}  // namespace

// The sort only lifts an output at (0, 0) to the front, and being stable it keeps the compositor's
// order for the rest.
void orderMainFirst(std::vector<Output>& outputs) {
    std::stable_sort(outputs.begin(), outputs.end(), [](const Output& a, const Output& b) {
        const bool aOrigin = a.x == 0 && a.y == 0, bOrigin = b.x == 0 && b.y == 0;
        if (aOrigin != bOrigin) return aOrigin;
        return false;
    });
    if (!outputs.empty() && !(outputs.front().x == 0 && outputs.front().y == 0)) {
        auto topLeft = std::min_element(outputs.begin(), outputs.end(), [](const Output& a, const Output& b) {
            // Compares y before x: of (1920, 0) and (-1920, 0) the second is taken, while (0, 100)
            // loses to both.
            return std::pair(a.y, a.x) < std::pair(b.y, b.x);
        });
        // Moves that one output to the front and shifts those before it back by one, keeping their
        // order.
        std::rotate(outputs.begin(), topLeft, topLeft + 1);
    }
}

bool compositorAnswers(const std::string& display) {
    wl_display* d = wl_display_connect(display.empty() ? nullptr : display.c_str());
    if (d == nullptr) return false;
    // A socket may accept a connection with nobody serving it, so a reply is required. The wait
    // has no time limit.
    const bool answers = wl_display_roundtrip(d) >= 0;
    wl_display_disconnect(d);
    return answers;
}

std::vector<Output> listOutputs(const std::string& display) {
    wl_display* d = wl_display_connect(display.empty() ? nullptr : display.c_str());
    if (d == nullptr) return {};
    Listing listing;
    wl_registry* registry = wl_display_get_registry(d);
    wl_registry_add_listener(registry, &kRegistryListener, &listing);
    wl_display_roundtrip(d);
    // Done after the first round trip because the manager may be announced after some of the
    // outputs.
    if (listing.manager) {
        for (auto& e : listing.entries) {
            e->xdg = zxdg_output_manager_v1_get_xdg_output(listing.manager, e->output);
            zxdg_output_v1_add_listener(e->xdg, &kXdgListener, e.get());
        }
    }
    wl_display_roundtrip(d);
    std::vector<Output> out;
    for (auto& e : listing.entries) {
        Output o = e->info;
        // A 3840x2160 monitor at scale 2 arrives here as 1920x1080 logical with 3840x2160 pixels;
        // without xdg-output both sizes become 3840x2160.
        if (o.width <= 0 || o.height <= 0) {  // no xdg-output: the mode is the size
            o.width = o.pixelWidth;
            o.height = o.pixelHeight;
        }
        if (o.pixelWidth <= 0) {
            o.pixelWidth = o.width;
            o.pixelHeight = o.height;
        }
        // An output with neither a logical size nor a current mode has no usable area and is left
        // out.
        if (o.width > 0 && o.height > 0) out.push_back(o);
        if (e->xdg) zxdg_output_v1_destroy(e->xdg);
        wl_output_destroy(e->output);
    }
    // The proxies belong to the connection, so they are all destroyed before it is closed.
    if (listing.manager) zxdg_output_manager_v1_destroy(listing.manager);
    wl_registry_destroy(registry);
    wl_display_disconnect(d);
    orderMainFirst(out);
    return out;
}

std::string readableName(const Output& output) {
    const auto& d = output.description;
    // An empty description counts as blank too, since nothing is found in it.
    const bool blank = d.find_first_not_of(" \t") == std::string::npos;
    return blank || d.starts_with("Unknown") ? output.name : d;
}

}  // namespace quorvel::wayland
