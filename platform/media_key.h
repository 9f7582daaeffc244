#pragma once

#include <cstdint>

namespace quorvel {

// The media and volume keys the phone's system commands press. The values are the
// key types the phone's protocol names them by; a back end maps each case to its own
// key (on X11 the XF86Audio* keysyms).
enum class MediaKey : std::int64_t {
    volumeUp = 0,
    volumeDown = 1,
    mute = 7,
    playPause = 16,
    nextTrack = 17,
    previousTrack = 18,
};

}  // namespace quorvel
