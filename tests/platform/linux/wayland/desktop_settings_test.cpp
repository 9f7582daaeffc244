// The desktop settings the Wayland back end reads, on the texts and values the
// desktops store (no desktop needed).
#include "platform/linux/wayland/desktop_settings.h"

#include <gtest/gtest.h>

namespace quorvel::wayland {
namespace {

TEST(DesktopSettings, GnomesInputSourceInUseGivesItsGroup) {
    const InputSources usDe = {{"xkb", "us"}, {"xkb", "de"}};
    const InputSources four = {{"xkb", "us"}, {"xkb", "de"}, {"ibus", "anthy"}, {"xkb", "fr"}};
    struct Case {
        const InputSources& sources;
        InputSources mostRecent;
        std::optional<std::uint32_t> group;
    };
    const Case cases[] = {
        {usDe, {{"xkb", "de"}, {"xkb", "us"}}, 1},
        {usDe, {{"xkb", "us"}}, 0},
        {four, {{"xkb", "fr"}}, 0},             // the second keymap of three groups
        {four, {{"ibus", "anthy"}}, 2},         // an engine types on its layout's group
        {usDe, {{"xkb", "fr"}}, std::nullopt},  // not configured (any more)
        {usDe, {}, std::nullopt},
        {{}, {{"xkb", "us"}}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(inputSourceGroup(c.sources, c.mostRecent), c.group);
}

TEST(DesktopSettings, KdesDoubleClickIntervalIsReadFromItsGroup) {
    struct Case {
        const char* kdeglobals;
        std::optional<double> seconds;
    };
    const Case cases[] = {
        {"[KDE]\nDoubleClickInterval=250\n", 0.25},
        {"[General]\nfoo=1\n\n[KDE]\r\nLookAndFeel=x\r\n DoubleClickInterval = 600 \r\n", 0.6},
        {"[General]\nDoubleClickInterval=250\n[KDE]\nSingleClick=false\n", std::nullopt},  // another group
        {"[KDE]\nDoubleClickInterval=fast\n", std::nullopt},
        {"[KDE]\nDoubleClickInterval=-5\n", std::nullopt},
        {"[KDE]\nDoubleClickInterval=99999999999999999999\n", std::nullopt},
        {"[KDE]\nDoubleClickInterval=0\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(kdeDoubleClickInterval(c.kdeglobals), c.seconds) << c.kdeglobals;
}

}  // namespace
}  // namespace quorvel::wayland
