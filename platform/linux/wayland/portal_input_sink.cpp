/*
 * Forwards input to whichever portal session is open at the moment of the call. Each method that
 * posts input fetches the session again through current() and returns false when there is none;
 * nothing here opens a session, so posting input never brings up a dialog. The local shared
 * pointer keeps the session alive until the call is done.
 */
#include "platform/linux/wayland/portal_input_sink.h"

#include <algorithm>

#include "platform/linux/wayland/portal_access.h"

namespace quorvel::wayland {

PortalInputSink::PortalInputSink(std::shared_ptr<PortalAccess> access) : access_(std::move(access)) {}

bool PortalInputSink::canPost() {
    auto session = access_->current();
    // One granted device is enough; the session checks the matching device again for each event.
    return session && session->isRemoteDesktop() &&
           (session->devices() & (PortalSession::kKeyboard | PortalSession::kPointer)) != 0;
}

bool PortalInputSink::key(int evdev, bool down) {
    auto session = access_->current();
    return session && session->keyboardKeycode(evdev, down);
}

bool PortalInputSink::keysym(std::uint32_t keysym, bool down) {
    auto session = access_->current();
    return session && session->keyboardKeysym(keysym, down);
}

bool PortalInputSink::motionTo(double x, double y, const std::vector<Output>& outputs) {
    auto session = access_->current();
    if (!session || session->streams().empty()) return false;
    const PortalStream* target = &session->streams().front();
    for (const auto& s : session->streams()) {
        // The right and bottom edges are exclusive: with two streams 1920 wide side by side, x =
        // 1920 belongs to the second. A point in no stream keeps the first as target.
        if (s.hasPosition && s.hasSize && x >= s.x && y >= s.y && x < s.x + s.width && y < s.y + s.height)
            target = &s;
    }
    // A stream that gives no position starts where the main output does.
    const int originX = outputs.empty() ? 0 : outputs.front().x,
              originY = outputs.empty() ? 0 : outputs.front().y;
    const double sx = target->hasPosition ? target->x : originX,
                 sy = target->hasPosition ? target->y : originY;
    double inX = x - sx, inY = y - sy;
    // Keeps the point inside the picture: x = 2000 on a stream at 0 with width 1920 becomes 1919.
    if (target->hasSize) {
        inX = std::clamp(inX, 0.0, double(target->width - 1));
        inY = std::clamp(inY, 0.0, double(target->height - 1));
    }
    return session->pointerMotionAbsolute(target->node, inX, inY);
}

bool PortalInputSink::motion(double dx, double dy) {
    auto session = access_->current();
    return session && session->pointerMotion(dx, dy);
}

bool PortalInputSink::button(int evdevButton, bool down) {
    auto session = access_->current();
    return session && session->pointerButton(evdevButton, down);
}

bool PortalInputSink::axis(double dx, double dy) {
    auto session = access_->current();
    return session && session->pointerAxis(dx, dy);
}

}  // namespace quorvel::wayland
