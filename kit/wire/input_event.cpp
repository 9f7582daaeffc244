/*
 * Maps mouse buttons to the words "left" and "right" and back by exact match, so "Left" gives
 * nullopt.
 */
#include "kit/wire/input_event.h"

namespace quorvel {

std::string_view rawValue(MouseButton button) {
    return button == MouseButton::left ? "left" : "right";
}

std::optional<MouseButton> mouseButtonFromRaw(std::string_view raw) {
    if (raw == "left") return MouseButton::left;
    if (raw == "right") return MouseButton::right;
    return std::nullopt;
}

}  // namespace quorvel
