#pragma once

// The keysym each media and volume key presses, for the X11 and the Wayland event
// services alike: the XF86 audio keysyms, whose values are the same in X11
// (XF86XK_*) and in xkbcommon (XKB_KEY_XF86*).

#include <cstdint>

#include "platform/media_key.h"

namespace quorvel {

// The XF86Audio* keysym of the key; 0 (no symbol) for a value that names no key.
std::uint32_t mediaKeysym(MediaKey key);

}  // namespace quorvel
