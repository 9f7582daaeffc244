#include "platform/linux/input/media_keysym.h"

#include <xkbcommon/xkbcommon-keysyms.h>

namespace quorvel {

std::uint32_t mediaKeysym(MediaKey key) {
    switch (key) {
        case MediaKey::volumeUp:
            return XKB_KEY_XF86AudioRaiseVolume;
        case MediaKey::volumeDown:
            return XKB_KEY_XF86AudioLowerVolume;
        case MediaKey::mute:
            return XKB_KEY_XF86AudioMute;
        case MediaKey::playPause:
            return XKB_KEY_XF86AudioPlay;
        case MediaKey::nextTrack:
            return XKB_KEY_XF86AudioNext;
        case MediaKey::previousTrack:
            return XKB_KEY_XF86AudioPrev;
    }
    return XKB_KEY_NoSymbol;
}

}  // namespace quorvel
