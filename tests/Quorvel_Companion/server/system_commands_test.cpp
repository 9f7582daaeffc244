/*
 * Sends each remote command through SystemCommands into recording services and checks what arrives
 * there. Lock, sleep and wake go to the system control, while playback and volume commands become
 * media key events. Each row names the one service it expects, and the other must stay silent.
 */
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
        std::optional<MediaKey> mediaKey;
    } cases[] = {
        {MacCommand::lockScreen, Call::lockScreen, std::nullopt},
        {MacCommand::sleep, Call::sleep, std::nullopt},
        {MacCommand::wakeDisplay, Call::wakeDisplay, std::nullopt},
        {MacCommand::playPause, std::nullopt, MediaKey::playPause},
        {MacCommand::nextTrack, std::nullopt, MediaKey::nextTrack},
        {MacCommand::previousTrack, std::nullopt, MediaKey::previousTrack},
        {MacCommand::volumeUp, std::nullopt, MediaKey::volumeUp},
        {MacCommand::volumeDown, std::nullopt, MediaKey::volumeDown},
        {MacCommand::mute, std::nullopt, MediaKey::mute},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.command)));
        // Fresh recorders for each row keep the calls of earlier commands out of the exact
        // comparisons below.
        auto system = std::make_shared<RecordingSystemControl>();
        auto events = std::make_shared<RecordingEventServices>();
        SystemCommands(system, events).carryOut(c.command);

        EXPECT_EQ(system->calls(), c.call ? std::vector<Call>{*c.call} : std::vector<Call>{});
        const auto posted = events->mediaKeyEvents();
        if (c.mediaKey) {
            // A media key is a press followed by a release, in that order; without the release the
            // key would stay down.
            EXPECT_EQ(posted, (std::vector<MediaKeyEvent>{{*c.mediaKey, true}, {*c.mediaKey, false}}));
        } else {
            EXPECT_TRUE(posted.empty());
        }
        EXPECT_TRUE(events->keyboardEvents().empty());  // lock is not a keyboard shortcut here
    }
}

TEST(SystemCommands, MissingServicesDoNothing) {
    // There is nothing to compare: the test passes if no command dereferences a null service.
    for (MacCommand command : MacCommands::allCases) SystemCommands(nullptr, nullptr).carryOut(command);
}

}  // namespace
}  // namespace quorvel
