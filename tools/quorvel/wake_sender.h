#pragma once

// Sends Wake-on-LAN magic packets as UDP datagrams.

#include <cstdint>
#include <string>
#include <vector>

#include "kit/wire/payloads.h"

namespace quorvel {

struct WakeDatagram {
    std::string address;
    std::uint16_t port = 0;
};

// The destinations for `target`: its broadcast address on ports 9 and 7, unless an
// address or a port is given instead.
std::vector<WakeDatagram> wakeDestinations(const WakeTarget& target, const std::string& address = {},
                                           std::uint16_t port = 0);

// Sends the magic packet of `hardwareAddress` to each destination (broadcast allowed).
// Throws ClientError when the address is not one or nothing could be sent.
void sendMagicPackets(const std::string& hardwareAddress, const std::vector<WakeDatagram>& destinations);

}  // namespace quorvel
