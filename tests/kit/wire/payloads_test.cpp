/*
 * Checks the value types carried in messages: the mapping between raw values and enum cases, the
 * aspect ratio of a display, when a clipboard item is empty, and equality and hashing in sets. Raw
 * values without a matching case give nullopt, so callers must test the result before using it.
 */
#include "kit/wire/payloads.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "kit/wire/message_kind.h"

namespace quorvel {
namespace {

TEST(MessageKind, ExistsOnlyFromOneToNineteen) {
    EXPECT_EQ(messageKindFromRaw(1), MessageKind::hello);
    EXPECT_EQ(messageKindFromRaw(19), MessageKind::selectDisplay);
    EXPECT_EQ(messageKindFromRaw(0), std::nullopt);
    EXPECT_EQ(messageKindFromRaw(20), std::nullopt);
    EXPECT_EQ(messageKindFromRaw(0xFFFFFFFF), std::nullopt);
    EXPECT_EQ(rawValue(MessageKind::selectDisplay), 19u);
    EXPECT_EQ(rawValue(MessageKind::hello), 1u);
    // The round trip over the whole range shows that the numbering has no gaps.
    for (std::uint32_t raw = 1; raw <= 19; ++raw) EXPECT_EQ(rawValue(*messageKindFromRaw(raw)), raw);
    EXPECT_EQ(rawValue(MessageKind::videoFrame), 3u);
    EXPECT_EQ(rawValue(MessageKind::command), 15u);
    EXPECT_EQ(rawValue(MessageKind::audioPacket), 14u);
}

TEST(DisplayInfo, AspectRatioFallsBackForEmptySizes) {
    // The ratio is width over height, as in 1080 / 1920 = 0.5625, but only when both are positive.
    // A zero or negative side gives 1.6, which also keeps a zero height from being a divisor.
    const struct {
        std::int64_t width, height;
        double ratio;
    } cases[] = {
        {2880, 1800, 1.6},  {1920, 1080, 1920.0 / 1080.0},
        {0, 1080, 1.6},     {1920, 0, 1.6},
        {-1920, 1080, 1.6}, {1920, -1080, 1.6},
        {0, 0, 1.6},        {1080, 1920, 0.5625},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ((DisplayInfo{"d", c.width, c.height}.aspectRatio()), c.ratio)
            << c.width << "x" << c.height;
    }
    EXPECT_NEAR((DisplayInfo{"d", 1920, 1080}.aspectRatio()), 1.7777777, 1e-6);
}

TEST(ClipboardItem, IsEmptyOnlyWithoutTextAndImage) {
    EXPECT_TRUE((ClipboardItem{}.isEmpty()));
    // Empty text counts as no text, but an image that is present counts even with zero bytes, and
    // a single space counts as text.
    EXPECT_TRUE((ClipboardItem{"", {}}.isEmpty()));
    EXPECT_FALSE((ClipboardItem{{}, Data{}}.isEmpty()));
    EXPECT_FALSE((ClipboardItem{"", Data{}}.isEmpty()));
    EXPECT_FALSE((ClipboardItem{" ", {}}.isEmpty()));
    EXPECT_FALSE((ClipboardItem{{}, Data{0x89}}.isEmpty()));
    EXPECT_EQ(ClipboardItem::maxImageBytes, 16 * 1024 * 1024);
}

TEST(DisplayOptionAndWakeTarget, AreHashableByAllFields) {
    // Of the five entries one is an exact repeat and the others differ from the first in a single
    // field, so four remain.
    const std::unordered_set<DisplayOption> displays{
        {1, "DP-1", true}, {1, "DP-1", true}, {1, "DP-1", false}, {2, "DP-1", true}, {1, "HDMI-1", true}};
    EXPECT_EQ(displays.size(), 4u);
    EXPECT_TRUE(displays.contains(DisplayOption{2, "DP-1", true}));
    const std::unordered_set<WakeTarget> targets{{"02:1a:2b:3c:4d:5e", "10.0.0.2", "10.0.0.255"},
                                                 {"02:1a:2b:3c:4d:5e", "10.0.0.2", "10.0.0.255"},
                                                 {"02:1a:2b:3c:4d:5e", "10.0.0.3", "10.0.0.255"}};
    EXPECT_EQ(targets.size(), 2u);
}

TEST(MacCommand, RawValuesAreTheCaseNamesInOrder) {
    const char* names[] = {"lockScreen",    "sleep",    "wakeDisplay", "playPause", "nextTrack",
                           "previousTrack", "volumeUp", "volumeDown",  "mute"};
    ASSERT_EQ(MacCommands::allCases.size(), 9u);
    // The index ties the order of allCases to the names, and each name must also lead back to its
    // case.
    for (std::size_t i = 0; i < 9; ++i) {
        EXPECT_EQ(rawValue(MacCommands::allCases[i]), names[i]);
        EXPECT_EQ(macCommandFromRaw(names[i]), MacCommands::allCases[i]);
    }
    // Names match exactly, so a capital letter or a trailing space is refused.
    EXPECT_EQ(macCommandFromRaw("Mute"), std::nullopt);
    EXPECT_EQ(macCommandFromRaw("mute "), std::nullopt);
    EXPECT_EQ(macCommandFromRaw(""), std::nullopt);
}

}  // namespace
}  // namespace quorvel
