#pragma once

// The screens attached to the computer, as the display choice offered to the phone
// needs them, and the notification that they changed.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

struct ScreenEntry {
    // The screen's number: the same stable id the screen capture uses for it; none
    // when the system gives the screen no usable number.
    std::optional<std::uint32_t> number;
    std::string name;  // the name people know the screen by
    bool operator==(const ScreenEntry&) const = default;
};

class DisplayList {
public:
    virtual ~DisplayList() = default;

    // Every screen, in the system's order. Called on the main thread.
    virtual std::vector<ScreenEntry> screens() = 0;
    // The main screen's number; 0 when there is none.
    virtual std::uint32_t mainDisplayID() = 0;

    // Called, on a thread of the implementation, each time the screen configuration
    // changed (a screen added, removed, moved or resized). Replaces any earlier
    // handler; an empty function removes it. The handler must not call back into this
    // object from that thread; it should post its work to the main thread.
    virtual void setChangeHandler(std::function<void()> handler) = 0;
};

}  // namespace quorvel
