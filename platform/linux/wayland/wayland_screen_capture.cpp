/*
 * Lists the monitors that can be captured and opens capture streams on them through the desktop
 * portal. Each query asks the compositor for its outputs afresh, and entriesFor() joins them with
 * the streams of the open portal session, if there is one. Display ids are computed from names or
 * geometry, which lets makeStream() find a display again that an earlier listing returned.
 * makeStream() opens the session, picks the matching stream and hands its PipeWire node and
 * descriptor to a WaylandCaptureStream.
 */
#include "platform/linux/wayland/wayland_screen_capture.h"

#include <unistd.h>

#include "kit/log/log.h"
#include "platform/linux/display_id.h"
#include "platform/linux/wayland/portal_access.h"
#include "platform/linux/wayland/stream_keeper.h"
#include "platform/linux/wayland/wayland_capture_stream.h"

namespace quorvel {

namespace {

// A monitor name people recognise (wayland::readableName): the compositor's
// description unless it says nothing, else the connector name.
std::string displayName(const wayland::Output& o) {
    // readableName() returns either the description or the connector name, so a difference means
    // the description was chosen.
    if (wayland::readableName(o) != o.name) {
        // sway and others append " (CONNECTOR)"; the connector alone says less.
        return o.description;
    }
    return o.name;
}

}  // namespace

WaylandScreenCapture::WaylandScreenCapture(std::shared_ptr<PortalAccess> access, std::string waylandDisplay,
                                           std::shared_ptr<HostClock> hostClock)
    : access_(std::move(access)),
      waylandDisplay_(std::move(waylandDisplay)),
      hostClock_(hostClock ? std::move(hostClock) : HostClock::system()),
      keeper_(std::make_shared<StreamKeeper>()) {}

WaylandScreenCapture::~WaylandScreenCapture() = default;

// Null streams mean no session is open, and every output is listed, main first. With streams, only
// what is shared is listed, in the portal's order; an empty list then gives no entries at all.
std::vector<WaylandScreenCapture::Entry> WaylandScreenCapture::entriesFor(
    std::vector<wayland::Output> outputs, const std::vector<PortalStream>* streams) {
    wayland::orderMainFirst(outputs);
    int originX = 0, originY = 0;
    if (!outputs.empty()) {
        // The main output's corner becomes the origin: with outputs at (100, 50) and (2020, 50),
        // the bounds start at (0, 0) and (1920, 0). Outputs to its left or above get negative
        // coordinates.
        originX = outputs.front().x;
        originY = outputs.front().y;
    }
    const auto fromOutput = [&](const wayland::Output& o) {
        Entry e;
        e.display.id = displayIdFor(o.name);
        e.display.bounds = {double(o.x - originX), double(o.y - originY), double(o.width), double(o.height)};
        // 3840 pixels across 1920 logical units give a scale of 2; the test avoids dividing by
        // zero.
        e.display.pointPixelScale = o.width > 0 ? double(o.pixelWidth) / double(o.width) : 1.0;
        e.name = displayName(o);
        return e;
    };
    std::vector<Entry> entries;
    if (streams == nullptr) {
        for (const auto& o : outputs) entries.push_back(fromOutput(o));
        return entries;
    }
    for (const auto& s : *streams) {
        // Only monitors are selected, so every stream is one (xdg-desktop-portal-wlr
        // 0.7 reports source_type 2 for them all the same).
        const wayland::Output* match = nullptr;
        for (const auto& o : outputs) {
            // Compared in the compositor's own coordinates, before the origin is subtracted.
            if (s.hasPosition && (o.x != s.x || o.y != s.y)) continue;
            if (s.hasSize && (o.width != s.width || o.height != s.height)) continue;
            // Size alone cannot tell two equal monitors apart, so a stream without a position is
            // matched only when there is one output and one stream.
            if (!s.hasPosition && !(outputs.size() == 1 && streams->size() == 1)) continue;
            match = &o;
            break;
        }
        Entry e;
        if (match) {
            e = fromOutput(*match);
        } else {
            const int x = s.hasPosition ? s.x - originX : 0, y = s.hasPosition ? s.y - originY : 0;
            // With no output to name it, the id comes from the geometry, as in
            // "portal:1920,0:2560x1440", and stays the same while that does.
            e.display.id = displayIdFor("portal:" + std::to_string(x) + "," + std::to_string(y) + ":" +
                                        std::to_string(s.width) + "x" + std::to_string(s.height));
            e.display.bounds = {double(x), double(y), double(s.width), double(s.height)};
            e.name = "Screen";
        }
        // Makes the stream present in each entry built from a session; makeStream() relies on this
        // when it reads the node.
        e.stream = s;
        entries.push_back(std::move(e));
    }
    return entries;
}

std::vector<WaylandScreenCapture::Entry> WaylandScreenCapture::list() {
    auto outputs = wayland::listOutputs(waylandDisplay_);
    auto session = access_ ? access_->current() : nullptr;
    if (session) return entriesFor(std::move(outputs), &session->streams());
    return entriesFor(std::move(outputs), nullptr);
}

// While a session is open this lists only the shared monitors, since list() goes by its streams.
std::vector<CaptureDisplay> WaylandScreenCapture::shareableDisplays() {
    std::vector<CaptureDisplay> out;
    for (const auto& e : list()) out.push_back(e.display);
    return out;
}

std::uint32_t WaylandScreenCapture::mainDisplayID() {
    const auto entries = list();
    // 0 stands for no display. With a session open, the first stream counts as the main display.
    return entries.empty() ? 0 : entries.front().display.id;
}

std::optional<std::string> WaylandScreenCapture::screenName(std::uint32_t displayID) {
    for (const auto& e : list())
        if (e.display.id == displayID && !e.name.empty()) return e.name;
    return std::nullopt;
}

CaptureRect WaylandScreenCapture::displayBounds(std::uint32_t displayID) {
    // An unknown id, such as that of a monitor since unplugged, yields a default rectangle and no
    // error.
    for (const auto& e : list())
        if (e.display.id == displayID) return e.display.bounds;
    return {};
}

std::unique_ptr<CaptureStream> WaylandScreenCapture::makeStream(const CaptureDisplay& display,
                                                                const CaptureConfiguration& configuration,
                                                                StopHandler onStop,
                                                                DisplayChangeHandler onDisplayChange) {
    if (!access_) throw CaptureError("Screen sharing is not available on this desktop.");
    std::shared_ptr<PortalSession> session;
    try {
        // May block while the user answers the desktop's dialog. Portal failures are rethrown as
        // CaptureError, here and below, so that callers need not know of the portal.
        session = access_->open();
    } catch (const PortalError& e) {
        throw CaptureError(e.what());
    }
    // Listed only after the session is open, because the streams to match against do not exist
    // before. The vector must outlive chosen, which points into it.
    const auto entries = entriesFor(wayland::listOutputs(waylandDisplay_), &session->streams());
    const Entry* chosen = nullptr;
    for (const auto& e : entries)
        if (e.display.id == display.id) chosen = &e;
    if (chosen == nullptr) {
        // The user shared other monitors than the one asked for: the first shared one.
        if (entries.empty()) throw CaptureError("No screen was shared in the desktop's dialog.");
        // If the second monitor was asked for but only the first was shared, the first is captured
        // and its own display goes to the stream.
        chosen = &entries.front();
        log(LogLevel::info, "capture", "the requested display is not shared; capturing " + chosen->name);
    }
    int fd = -1;
    try {
        // Asked for only once a screen is chosen, so the errors thrown above leave no descriptor
        // to close.
        fd = session->openPipeWireRemote();
    } catch (const PortalError& e) {
        throw CaptureError(e.what());
    }
    // A picture of another size than configured (another monitor was shared) is
    // scaled to the configured size.
    return std::make_unique<WaylandCaptureStream>(session, keeper_, fd, chosen->stream->node, chosen->display,
                                                  configuration, hostClock_, std::move(onStop),
                                                  std::move(onDisplayChange));
}

}  // namespace quorvel
