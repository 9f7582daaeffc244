// One media-key table serves the X11 and the Wayland back ends: it must name the XF86
// audio keysyms, whose X11 and xkbcommon values agree.

#include "platform/linux/input/media_keysym.h"

#include <X11/XF86keysym.h>
#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <set>

namespace quorvel {
namespace {

static_assert(XF86XK_AudioRaiseVolume == XKB_KEY_XF86AudioRaiseVolume);
static_assert(XF86XK_AudioLowerVolume == XKB_KEY_XF86AudioLowerVolume);
static_assert(XF86XK_AudioMute == XKB_KEY_XF86AudioMute);
static_assert(XF86XK_AudioPlay == XKB_KEY_XF86AudioPlay);
static_assert(XF86XK_AudioNext == XKB_KEY_XF86AudioNext);
static_assert(XF86XK_AudioPrev == XKB_KEY_XF86AudioPrev);

TEST(MediaKeysym, EachKeyPressesItsAudioKeysym) {
    const struct {
        MediaKey key;
        unsigned long keysym;  // as X11 names it
    } cases[] = {
        {MediaKey::volumeUp, XF86XK_AudioRaiseVolume},
        {MediaKey::volumeDown, XF86XK_AudioLowerVolume},
        {MediaKey::mute, XF86XK_AudioMute},
        {MediaKey::playPause, XF86XK_AudioPlay},
        {MediaKey::nextTrack, XF86XK_AudioNext},
        {MediaKey::previousTrack, XF86XK_AudioPrev},
    };
    for (const auto& c : cases) EXPECT_EQ(mediaKeysym(c.key), c.keysym) << static_cast<int>(c.key);
    EXPECT_EQ(mediaKeysym(static_cast<MediaKey>(2)), 0u);  // a value that names no key
}

}  // namespace
}  // namespace quorvel
