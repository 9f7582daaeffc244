#pragma once

// Input through the wlroots virtual pointer (zwlr_virtual_pointer_v1) and virtual
// keyboard (zwp_virtual_keyboard_v1) of an InputConnection, as sway and other wlroots
// compositors offer them. The virtual keyboard types through a keymap of its own, which
// must be sent before its keys and whenever it changes; the compositor does not derive
// the modifier state from its keys, so that is sent too. Absolute motion spans the
// layout's bounding box.

#include <memory>

#include "platform/linux/wayland/input_sink.h"

namespace quorvel::wayland {

class InputConnection;

class VirtualInputSink final : public InputSink {
public:
    explicit VirtualInputSink(std::shared_ptr<InputConnection> connection);

    bool canPost() override;
    bool key(int evdev, bool down) override;
    void modifiers(const Keymap::Modifiers& state) override;
    bool postsKeysyms() const override { return false; }
    bool keysym(std::uint32_t keysym, bool down) override;
    bool hasOwnKeymap() const override;
    bool setKeymap(const std::string& text) override;
    bool motionTo(double x, double y, const std::vector<Output>& outputs) override;
    bool motion(double dx, double dy) override;
    bool button(int evdevButton, bool down) override;
    bool axis(double dx, double dy) override;
    void sync() override;

private:
    std::shared_ptr<InputConnection> connection_;
};

}  // namespace quorvel::wayland
