#include "Quorvel_Companion/server/system_commands.h"

#include <gtest/gtest.h>

#include "platform/fake/recording_event_services.h"
#include "platform/fake/recording_system_control.h"

namespace quorvel {
namespace {

using Call = RecordingSystemControl::Call;

TEST(SystemCommands, EachCommandReachesItsService) {
    const struct {
        MacCommand command;
        std::optional<Call> call;
        std::optional<std::int64_t> mediaKey;
    } cases[] = {
        {MacCommand::lockScreen, Call::lockScreen, std::nullopt},
        {MacCommand::sleep, Call::sleep, std::nullopt},
        {MacCommand::wakeDisplay, Call::wakeDisplay, std::nullopt},
        {MacCommand::playPause, std::nullopt, 16},
        {MacCommand::nextTrack, std::nullopt, 17},
        {MacCommand::previousTrack, std::nullopt, 18},
        {MacCommand::volumeUp, std::nullopt, 0},
        {MacCommand::volumeDown, std::nullopt, 1},
        {MacCommand::mute, std::nullopt, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.command)));
        auto system = std::make_shared<RecordingSystemControl>();
        auto events = std::make_shared<RecordingEventServices>();
        SystemCommands(system, events).carryOut(c.command);

        EXPECT_EQ(system->calls(), c.call ? std::vector<Call>{*c.call} : std::vector<Call>{});
        const auto posted = events->systemDefinedEvents();
        if (c.mediaKey) {
            ASSERT_EQ(posted.size(), 2u);  // press and release
            EXPECT_EQ(posted[0].data1 >> 16, *c.mediaKey);
            EXPECT_EQ(posted[0].data1 & 0xffff, 0x0A00);
            EXPECT_EQ(posted[1].data1 & 0xffff, 0x0B00);
        } else {
            EXPECT_TRUE(posted.empty());
        }
        EXPECT_TRUE(events->keyboardEvents().empty());  // lock is not a keyboard shortcut here
    }
}

TEST(SystemCommands, MissingServicesDoNothing) {
    for (MacCommand command : MacCommands::allCases) SystemCommands(nullptr, nullptr).carryOut(command);
}

}  // namespace
}  // namespace quorvel
