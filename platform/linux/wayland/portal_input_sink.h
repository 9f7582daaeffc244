#pragma once

// Input through the RemoteDesktop portal (GNOME, KDE): Notify* calls on the session
// that also carries the screencast (PortalAccess), so one approval covers both. Keys
// are typed through the compositor's own keymap, which derives the modifier state from
// them; a keysym the keymap lacks is sent as a keysym, and the compositor maps it.
// Absolute motion is relative to the shared stream that holds the point.

#include <memory>

#include "platform/linux/wayland/input_sink.h"

namespace quorvel {
class PortalAccess;
}

namespace quorvel::wayland {

class PortalInputSink final : public InputSink {
public:
    explicit PortalInputSink(std::shared_ptr<PortalAccess> access);

    bool canPost() override;
    bool key(int evdev, bool down) override;
    void modifiers(const Keymap::Modifiers&) override {}
    bool postsKeysyms() const override { return true; }
    bool keysym(std::uint32_t keysym, bool down) override;
    bool hasOwnKeymap() const override { return false; }
    bool setKeymap(const std::string&) override { return false; }
    bool motionTo(double x, double y, const std::vector<Output>& outputs) override;
    bool motion(double dx, double dy) override;
    bool button(int evdevButton, bool down) override;
    bool axis(double dx, double dy) override;
    // Every Notify call is on the bus when it returns, in order.
    void sync() override {}

private:
    std::shared_ptr<PortalAccess> access_;
};

}  // namespace quorvel::wayland
