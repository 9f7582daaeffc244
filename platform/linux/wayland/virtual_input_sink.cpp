/*
 * Passes keys, keymaps and pointer events on to one shared InputConnection, checking first that it
 * has the virtual device the call needs. A false result means the device is missing or, for
 * setKeymap(), that the upload failed; the other posting calls do not learn whether the compositor
 * took the event. The caller sends a keymap before keys and modifiers() after a change of modifier
 * state.
 */
#include "platform/linux/wayland/virtual_input_sink.h"

#include <algorithm>
#include <cmath>

#include "platform/linux/wayland/wayland_input_connection.h"

namespace quorvel::wayland {

VirtualInputSink::VirtualInputSink(std::shared_ptr<InputConnection> connection)
    : connection_(std::move(connection)) {}

bool VirtualInputSink::canPost() {
    return connection_->hasVirtualPointer() && connection_->hasVirtualKeyboard();
}

bool VirtualInputSink::key(int evdev, bool down) {
    if (!connection_->hasVirtualKeyboard()) return false;
    connection_->key(std::uint32_t(evdev), down);
    return true;
}

void VirtualInputSink::modifiers(const Keymap::Modifiers& state) {
    if (connection_->hasVirtualKeyboard())
        connection_->modifiers(state.depressed, state.latched, state.locked, state.group);
}

bool VirtualInputSink::keysym(std::uint32_t, bool) {
    return false;  // a keysym goes on a spare key of our own keymap instead
}

bool VirtualInputSink::hasOwnKeymap() const {
    return connection_->hasVirtualKeyboard();
}

bool VirtualInputSink::setKeymap(const std::string& text) {
    return connection_->hasVirtualKeyboard() && connection_->setVirtualKeymap(text);
}

bool VirtualInputSink::motionTo(double x, double y, const std::vector<Output>& outputs) {
    if (!connection_->hasVirtualPointer() || outputs.empty()) return false;
    // The maxima start at the first output's origin, and the loop then widens the box by every
    // output, that one included.
    int minX = outputs.front().x, minY = outputs.front().y, maxX = minX, maxY = minY;
    for (const auto& o : outputs) {
        minX = std::min(minX, o.x);
        minY = std::min(minY, o.y);
        maxX = std::max(maxX, o.x + o.width);
        maxY = std::max(maxY, o.y + o.height);
    }
    // The protocol takes unsigned positions within an extent, so the box's corner becomes 0. With
    // outputs 1280 wide at x = -1280 and 1920 wide at 0, the extent is 3200: x = -1280 gives 0,
    // and x = 5000 is held at 3199.
    const double inX = std::clamp(x - minX, 0.0, double(maxX - minX - 1));
    const double inY = std::clamp(y - minY, 0.0, double(maxY - minY - 1));
    connection_->motionAbsolute(std::uint32_t(std::lround(inX)), std::uint32_t(std::lround(inY)),
                                std::uint32_t(maxX - minX), std::uint32_t(maxY - minY));
    return true;
}

bool VirtualInputSink::motion(double dx, double dy) {
    if (!connection_->hasVirtualPointer()) return false;
    connection_->motion(dx, dy);
    return true;
}

bool VirtualInputSink::button(int evdevButton, bool down) {
    if (!connection_->hasVirtualPointer()) return false;
    connection_->button(std::uint32_t(evdevButton), down);
    return true;
}

bool VirtualInputSink::axis(double dx, double dy) {
    if (!connection_->hasVirtualPointer()) return false;
    // Axis 0 is vertical and 1 horizontal; a zero delta sends no event.
    if (dy != 0) connection_->axis(0, dy);
    if (dx != 0) connection_->axis(1, dx);
    return true;
}

void VirtualInputSink::sync() {
    connection_->sync();
}

}  // namespace quorvel::wayland
