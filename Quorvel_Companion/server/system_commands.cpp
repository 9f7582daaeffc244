/*
 * Splits the phone's commands between two services: mediaKey decides whether a command is a key
 * press, and carryOut then posts that key or calls the system control. Either pointer may be null,
 * which drops only that service's commands.
 */
#include "Quorvel_Companion/server/system_commands.h"

#include "Quorvel_Companion/input/input_injector.h"

namespace quorvel {

std::optional<MediaKey> SystemCommands::mediaKey(MacCommand command) {
    switch (command) {
        case MacCommand::playPause:
            return MediaKey::playPause;
        case MacCommand::nextTrack:
            return MediaKey::nextTrack;
        case MacCommand::previousTrack:
            return MediaKey::previousTrack;
        case MacCommand::volumeUp:
            return MediaKey::volumeUp;
        case MacCommand::volumeDown:
            return MediaKey::volumeDown;
        case MacCommand::mute:
            return MediaKey::mute;
        case MacCommand::lockScreen:
        case MacCommand::sleep:
        case MacCommand::wakeDisplay:
            // An empty result is what makes carryOut turn to the system control.
            return std::nullopt;
    }
    return std::nullopt;
}

void SystemCommands::carryOut(MacCommand command) const {
    if (const auto key = mediaKey(command)) {
        if (events_) InputInjector::postMediaKey(*events_, *key);
        // Returns even without an event service, so a media command does not reach the switch
        // below.
        return;
    }
    if (!system_) return;
    switch (command) {
        // The session manager locks the session; a keyboard shortcut would depend on
        // the desktop's bindings.
        case MacCommand::lockScreen:
            system_->lockScreen();
            break;
        case MacCommand::sleep:
            system_->sleep();
            break;
        case MacCommand::wakeDisplay:
            system_->wakeDisplay();
            break;
        // Only media commands could land here, and they have already returned above.
        default:
            break;
    }
}

}  // namespace quorvel
