#pragma once

// What the application model needs of the companion server. CompanionServer implements
// it; model tests use a recording stand-in.
//
// start, reset and update only schedule their work on the server's queue and return at
// once. The status handler given when the server is made is called on the server's
// queue; the model moves each report to the main thread.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Quorvel_Companion/server/server_status.h"
#include "kit/wire/bytes.h"
#include "kit/wire/payloads.h"

namespace quorvel {

class InputInjector;

class ServerControl {
public:
    using StatusHandler = std::function<void(ServerStatus)>;

    virtual ~ServerControl() = default;

    // Stores the secret and the advertised name, then (re)starts the listener.
    virtual void start(Data secret, std::string name) = 0;
    // Replaces the secret: drops the admitted phone and restarts the listener, so the
    // advertisement carries the new fingerprint.
    virtual void reset(Data secret) = 0;
    // Hands over permissions, wake targets and displays; its selectedDisplayID is ignored.
    virtual void update(MacStatus status) = 0;

    // The computer's IPv4 addresses a phone on the local network can use, sorted.
    virtual std::vector<std::string> localAddresses() const = 0;
    // One wake-on-LAN target per physical Ethernet-class interface with a broadcast
    // address and a hardware address, by interface name.
    virtual std::vector<WakeTarget> wakeTargets() const = 0;

    // The injector the server hands remote input to; the model fills its layout table.
    virtual std::shared_ptr<InputInjector> injector() const = 0;
};

// Makes the one server of the process; the model calls it once at start-up.
using ServerFactory = std::function<std::shared_ptr<ServerControl>(ServerControl::StatusHandler onStatus)>;

}  // namespace quorvel
