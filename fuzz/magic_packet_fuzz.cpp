// Builds magic packets from arbitrary text. A packet is 102 bytes: six 0xFF, then the same
// six bytes sixteen times; and writing those six bytes as an address text gives the same
// packet again.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kit/wire/wake_on_lan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvel;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto packet = WakeOnLAN::magicPacket(text);
    if (!packet) return 0;
    if (packet->size() != WakeOnLAN::packetSize) std::abort();
    for (std::size_t i = 0; i < 6; ++i) {
        if ((*packet)[i] != 0xFF) std::abort();
    }
    for (std::size_t copy = 1; copy < 16; ++copy) {
        if (std::memcmp(packet->data() + 6, packet->data() + 6 + copy * 6, 6) != 0) std::abort();
    }
    char address[18];
    const std::uint8_t* a = packet->data() + 6;
    std::snprintf(address, sizeof address, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4],
                  a[5]);
    if (WakeOnLAN::magicPacket(address) != packet) std::abort();
    return 0;
}
