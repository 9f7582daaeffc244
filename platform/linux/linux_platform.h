#pragma once

// The Linux platform's one factory: the one place that decides which implementation
// stands behind each platform interface, builds it, and hands the bundle to the
// application's composition root (companion_app.*). Everything above takes the
// Platform and never names a back end.

#include <memory>
#include <optional>
#include <string>

#include "platform/linux/display_backend.h"
#include "platform/platform.h"

namespace quorvel {

struct LinuxPlatformOptions {
    // The settings store; null means JsonUserDefaults at its standard path.
    std::shared_ptr<UserDefaults> defaults;
    // The X display to open; empty means $DISPLAY.
    std::string x11Display;
    // The session to choose back ends for; none means the process environment.
    std::optional<SessionEnvironment> session;
};

// Builds every Linux service the application uses. Never throws: a service that
// cannot be created here (no display, say) is logged and left null, and the code
// above goes without it. Members whose Linux implementation does not exist yet stay
// null as well (see linux_platform.cpp).
Platform makeLinuxPlatform(LinuxPlatformOptions options = {});

}  // namespace quorvel
