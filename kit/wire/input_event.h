#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorvel {

enum class MouseButton { left, right };

// The returned view refers to a string literal, so it stays valid for the whole run.
std::string_view rawValue(MouseButton button);
std::optional<MouseButton> mouseButtonFromRaw(std::string_view raw);

// A set of modifier keys in one byte. The unnamed bits 16..128 are carried unchanged.
struct KeyModifiers {
    std::uint8_t rawValue = 0;

    static const KeyModifiers command;  // 1
    static const KeyModifiers option;   // 2
    static const KeyModifiers control;  // 4
    static const KeyModifiers shift;    // 8

    constexpr KeyModifiers() = default;
    // Being explicit keeps a bare number from turning into a modifier set, also inside a braced
    // member list.
    constexpr explicit KeyModifiers(std::uint8_t raw) : rawValue(raw) {}
    // A list combines its members by bitwise or.
    constexpr KeyModifiers(std::initializer_list<KeyModifiers> members) {
        // The or is computed as int, hence the cast back to a byte. {command, shift} gives 1 | 8 =
        // 9, and a repeated member changes nothing.
        for (auto m : members) rawValue = std::uint8_t(rawValue | m.rawValue);
    }

    constexpr bool isEmpty() const { return rawValue == 0; }
    // True only when all bits of `m` are present: 5 contains 4, but not 6, since 5 & 6 is 4. The
    // empty set is contained in every set.
    constexpr bool contains(KeyModifiers m) const { return (rawValue & m.rawValue) == m.rawValue; }
    constexpr bool isSubset(KeyModifiers of) const { return (rawValue & ~of.rawValue) == 0; }
    constexpr bool isSuperset(KeyModifiers of) const { return of.isSubset(*this); }
    constexpr bool isDisjoint(KeyModifiers with) const { return (rawValue & with.rawValue) == 0; }
    constexpr KeyModifiers unionWith(KeyModifiers m) const {
        return KeyModifiers(std::uint8_t(rawValue | m.rawValue));
    }
    constexpr KeyModifiers intersection(KeyModifiers m) const {
        return KeyModifiers(std::uint8_t(rawValue & m.rawValue));
    }
    constexpr KeyModifiers symmetricDifference(KeyModifiers m) const {
        return KeyModifiers(std::uint8_t(rawValue ^ m.rawValue));
    }
    constexpr void insert(KeyModifiers m) { rawValue = std::uint8_t(rawValue | m.rawValue); }
    // Clears just the bits named in `m`: 13 without 4 leaves 9. Bits that were not set stay clear.
    constexpr void remove(KeyModifiers m) { rawValue = std::uint8_t(rawValue & ~m.rawValue); }

    constexpr bool operator==(const KeyModifiers&) const = default;
};

// Defined after the class because a constexpr object of the type needs the type to be complete.
inline constexpr KeyModifiers KeyModifiers::command{std::uint8_t(1)};
inline constexpr KeyModifiers KeyModifiers::option{std::uint8_t(2)};
inline constexpr KeyModifiers KeyModifiers::control{std::uint8_t(4)};
inline constexpr KeyModifiers KeyModifiers::shift{std::uint8_t(8)};

// One remote input event. The alternatives are in wire order; each one's JSON key
// is its case name ("move", "moveTo", ...).
namespace InputEvents {
struct Move {
    double dx = 0, dy = 0;
    bool operator==(const Move&) const = default;
};
struct MoveTo {
    double x = 0, y = 0;
    bool operator==(const MoveTo&) const = default;
};
struct Button {
    MouseButton button = MouseButton::left;
    bool down = false;
    bool operator==(const Button&) const = default;
};
struct Click {
    MouseButton button = MouseButton::left;
    bool operator==(const Click&) const = default;
};
struct Scroll {
    double dx = 0, dy = 0;
    bool operator==(const Scroll&) const = default;
};
struct Key {
    std::uint16_t code = 0;
    bool down = false;
    KeyModifiers modifiers;
    bool operator==(const Key&) const = default;
};
struct KeyPress {
    std::uint16_t code = 0;
    KeyModifiers modifiers;
    bool operator==(const KeyPress&) const = default;
};
struct Shortcut {
    std::string character;
    KeyModifiers modifiers;
    bool operator==(const Shortcut&) const = default;
};
struct Text {
    // The companion keeps at most this much text (UTF-8 bytes, every text event not yet
    // typed together) waiting to be typed, and refuses a text event beyond it whole. A
    // sender with more waits until what it sent was typed before it sends the rest.
    static constexpr std::size_t maxPendingBytes = 64 * 1024;

    std::string text;
    bool operator==(const Text&) const = default;
};
struct ReleaseAll {
    bool operator==(const ReleaseAll&) const = default;
};
}  // namespace InputEvents

using InputEvent =
    std::variant<InputEvents::Move, InputEvents::MoveTo, InputEvents::Button, InputEvents::Click,
                 InputEvents::Scroll, InputEvents::Key, InputEvents::KeyPress, InputEvents::Shortcut,
                 InputEvents::Text, InputEvents::ReleaseAll>;

}  // namespace quorvel

template <>
struct std::hash<quorvel::KeyModifiers> {
    // Hashes the same byte that equality compares, so equal sets have equal hashes.
    std::size_t operator()(quorvel::KeyModifiers m) const noexcept { return m.rawValue; }
};
