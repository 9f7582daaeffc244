#pragma once

// Carries out the phone's system commands: lock, sleep and wake through the
// session's system control, the media and volume keys as synthetic key presses.
// Stateless apart from its two services; callable from any thread (the server calls
// it on its queue). A missing service makes its commands do nothing.

#include <memory>
#include <optional>

#include "kit/wire/payloads.h"
#include "platform/event_services.h"
#include "platform/media_key.h"
#include "platform/system_control.h"

namespace quorvel {

class SystemCommands {
public:
    SystemCommands(std::shared_ptr<SystemControl> system, std::shared_ptr<EventServices> events)
        : system_(std::move(system)), events_(std::move(events)) {}

    // Issues the command and returns; its outcome is not reported.
    void carryOut(MacCommand command) const;

    // The media key a command presses; none for lock, sleep and wake.
    static std::optional<MediaKey> mediaKey(MacCommand command);

private:
    std::shared_ptr<SystemControl> system_;
    std::shared_ptr<EventServices> events_;
};

}  // namespace quorvel
