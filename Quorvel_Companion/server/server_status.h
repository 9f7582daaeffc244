#pragma once

#include <string>
#include <variant>

namespace quorvel {

// What the server last reported about itself; the model shows it to the user.
struct ServerStarting {
    bool operator==(const ServerStarting&) const = default;
};
struct ServerListening {
    bool operator==(const ServerListening&) const = default;
};
struct ServerConnected {
    std::string device;  // the phone's deviceName from its hello
    bool operator==(const ServerConnected&) const = default;
};
struct ServerFailed {
    std::string text;  // an English sentence, shown unchanged
    bool operator==(const ServerFailed&) const = default;
};
using ServerStatus = std::variant<ServerStarting, ServerListening, ServerConnected, ServerFailed>;

}  // namespace quorvel
