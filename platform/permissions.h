#pragma once

// The two kinds of access the companion needs from the desktop: capturing the screen
// and posting input. The checks never prompt. The requests may show the desktop's own
// prompt; when access is still missing the caller opens the desktop's settings for it.
//
// Calls may block briefly (a round trip to the display server) and are made on the
// main thread.

#include <functional>
#include <optional>
#include <string>

namespace quorvel {

class Permissions {
public:
    virtual ~Permissions() = default;

    // Whether this process can capture the screen now.
    virtual bool hasScreenRecording() = 0;
    // Whether this process can post pointer and keyboard input now.
    virtual bool hasAccessibility() = 0;

    // Asks for screen-capture access, with the desktop's prompt where it has one;
    // whether access is granted afterwards. A prompt that waits for the user is shown
    // without waiting for it: false then, and the change handler tells of the answer.
    virtual bool requestScreenRecording() = 0;
    // Asks for input access, with the desktop's prompt where it has one; whether
    // access is granted afterwards (a prompt waiting for the user as above).
    virtual bool requestAccessibility() = 0;

    // Called on any thread when a prompt the requests showed was answered (or gave up),
    // so that the checks may say something new. Permissions without such prompts
    // never call it.
    virtual void setChangeHandler(std::function<void()> handler) { (void)handler; }

    // Opens the desktop's settings where the access can be granted. When the desktop
    // offers nothing to open, a short English explanation of what is missing and how
    // to get it, to show to the user; none when something was opened.
    virtual std::optional<std::string> openScreenRecordingSettings() = 0;
    virtual std::optional<std::string> openAccessibilitySettings() = 0;
};

}  // namespace quorvel
