#pragma once

#include <cstdint>

namespace quorvel {

// The media and volume keys the phone's system commands press. Each value is the
// system-defined key type carried in the upper half of the event's data1.
enum class MediaKey : std::int64_t {
    volumeUp = 0,
    volumeDown = 1,
    mute = 7,
    playPause = 16,
    nextTrack = 17,
    previousTrack = 18,
};

}  // namespace quorvel
