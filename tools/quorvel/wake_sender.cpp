/*
 * Works out where a wake-up packet should go and sends it there over UDP. The destination list is
 * made apart from the sending, so a caller can inspect or change it in between. Sending tries each
 * entry and succeeds if at least one datagram leaves, which says nothing about whether the
 * computer woke.
 */
#include "tools/quorvel/wake_sender.h"

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "kit/wire/wake_on_lan.h"
#include "tools/quorvel/client_session.h"

namespace quorvel {

std::vector<WakeDatagram> wakeDestinations(const WakeTarget& target, const std::string& address,
                                           std::uint16_t port) {
    const std::string to = address.empty() ? target.broadcastAddress : address;
    // Port 0 means none was given. A given address alone still gets both ports.
    if (port) return {{to, port}};
    return {{to, WakeOnLAN::port}, {to, 7}};
}

void sendMagicPackets(const std::string& hardwareAddress, const std::vector<WakeDatagram>& destinations) {
    const auto packet = WakeOnLAN::magicPacket(hardwareAddress);
    if (!packet) throw ClientError("\"" + hardwareAddress + "\" is not a hardware address");
    asio::io_context io;
    asio::ip::udp::socket socket(io);
    std::error_code ec;
    socket.open(asio::ip::udp::v4(), ec);
    if (ec) throw ClientError("cannot open a UDP socket: " + ec.message());
    socket.set_option(asio::socket_base::broadcast(true), ec);
    // Holds the latest problem only, and is reported just when no datagram went out.
    std::string failure;
    int sent = 0;
    for (const auto& d : destinations) {
        const auto address = asio::ip::make_address_v4(d.address, ec);
        if (ec) {
            failure = "\"" + d.address + "\" is not an IPv4 address";
            // One bad address does not keep the remaining destinations from being tried.
            continue;
        }
        socket.send_to(asio::buffer(*packet), asio::ip::udp::endpoint(address, d.port), 0, ec);
        if (ec)
            failure = "sending to " + d.address + ":" + std::to_string(d.port) + " failed: " + ec.message();
        else
            ++sent;
    }
    if (sent == 0) throw ClientError(failure.empty() ? "nowhere to send the magic packet" : failure);
}

}  // namespace quorvel
