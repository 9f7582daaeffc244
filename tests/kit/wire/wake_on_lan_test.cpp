/*
 * Checks the packet that wakes a machine and the spellings of a hardware address it can be built
 * from. packetFor puts the expected bytes together on its own, so accepted addresses are compared
 * as whole packets and not just by size. A refused address gives an empty optional and no
 * exception.
 */
#include "kit/wire/wake_on_lan.h"

#include <gtest/gtest.h>

#include "tests/support/bytes_literal.h"

namespace quorvel {
namespace {

// Six 0xFF bytes and then the address sixteen times, so a six-byte address gives 6 + 16 * 6 = 102
// bytes.
Data packetFor(const Data& address) {
    Data packet(6, 0xFF);
    for (int i = 0; i < 16; ++i) packet.insert(packet.end(), address.begin(), address.end());
    return packet;
}

TEST(WakeOnLAN, PortIsNine) {
    EXPECT_EQ(WakeOnLAN::port, 9);
}

TEST(WakeOnLAN, BuildsTheMagicPacket) {
    const Data address = test::hexBytes("02 1A 2B 3C 4D 5E");
    const auto packet = WakeOnLAN::magicPacket("02:1a:2b:3c:4d:5e");
    ASSERT_TRUE(packet);
    ASSERT_EQ(packet->size(), 102u);
    EXPECT_EQ(test::hexString(ByteView(*packet).first(12)), "FF FF FF FF FF FF 02 1A 2B 3C 4D 5E");
    EXPECT_EQ(test::hexString(ByteView(*packet).last(6)), "02 1A 2B 3C 4D 5E");
    EXPECT_EQ(*packet, packetFor(address));
}

// Runs of separators count as one and those at the ends are skipped, so the dash in "02:-1a" is no
// minus sign. A group is judged by its value and not its length: "c" gives 0C and "0002" gives 02.
TEST(WakeOnLAN, AcceptsTheAddressForms) {
    const struct {
        const char* text;
        const char* address;
    } cases[] = {
        {"02:1a:2b:3c:4d:5e", "02 1A 2B 3C 4D 5E"},   {"02-1A-2B-3C-4D-5E", "02 1A 2B 3C 4D 5E"},
        {"02:1a-2b:3c-4d:5e", "02 1A 2B 3C 4D 5E"},   {":02:1a:2b:3c:4d:5e:", "02 1A 2B 3C 4D 5E"},
        {"-02:1a:2b:3c:4d:5e-", "02 1A 2B 3C 4D 5E"}, {"02:1a::2b:3c:4d:5e", "02 1A 2B 3C 4D 5E"},
        {"02:-1a:2b:3c:4d:5e", "02 1A 2B 3C 4D 5E"},  {"::02::1a::2b::3c::4d::5e::", "02 1A 2B 3C 4D 5E"},
        {"2:1a:2b:c:4d:5e", "02 1A 2B 0C 4D 5E"},     {"0002:01a:2b:3c:4d:00ff", "02 1A 2B 3C 4D FF"},
        {"+2:1a:2b:3c:4d:5e", "02 1A 2B 3C 4D 5E"},   {"ff:FF:fF:00:0:0", "FF FF FF 00 00 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(WakeOnLAN::magicPacket(c.text), packetFor(test::hexBytes(c.address)));
    }
}

TEST(WakeOnLAN, RefusesEverythingElse) {
    for (const char* text : {
             "",
             ":",
             "::::::",
             "02:1a:2b:3c:4d",            // five groups
             "02:1a:2b:3c:4d:5e:6f",      // seven groups
             "02:1a:2b:3c:4d:5g",         // not hex
             "02:1a:2b:3c:4d:100",        // 256
             "02:1a:2b:3c:4d:fffffffff",  // far too large
             "02 1a 2b 3c 4d 5e",         // spaces are no separator
             "02:1a:2b:3c:4d: 5e",        // white space inside a group
             "02:1a:2b:3c:4d:5e ",
             "02.1a.2b.3c.4d.5e",
             "0x2:1a:2b:3c:4d:5e",
             "+:1a:2b:3c:4d:5e",    // a sign without digits
             "++2:1a:2b:3c:4d:5e",  // two signs
             "02:1a:2b:3c:4d:5e\n",
         }) {
        SCOPED_TRACE(text);
        EXPECT_EQ(WakeOnLAN::magicPacket(text), std::nullopt);
    }
    // The length 18 takes in the NUL after the 17 characters of the address; a plain C string
    // would end before it and be accepted.
    EXPECT_EQ(WakeOnLAN::magicPacket(std::string_view("02:1a:2b:3c:4d:5e\0", 18)), std::nullopt);
}

}  // namespace
}  // namespace quorvel
