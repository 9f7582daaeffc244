/*
 * Checks the pure functions that build a status report from plain values: which display to report,
 * which local addresses to show and which interfaces can be woken over the network. Interface
 * lists are put together from two kinds of record, one with an IPv4 address and one with a
 * hardware address. The address list needs only the first kind, while a wake target joins both by
 * interface name. Nothing is shared between the tests, and no real interface is read.
 */
#include "Quorvel_Companion/server/status_report.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using Bytes4 = std::array<std::uint8_t, 4>;
using Mac = std::array<std::uint8_t, 6>;

// Makes the IPv4 record of an interface. Broadcast capability follows from whether a broadcast
// address is given, and no hardware address is set, so a wake target also needs a link() record of
// the same name.
InterfaceAddress ipv4(std::string name, Bytes4 address, std::optional<Bytes4> broadcast = std::nullopt,
                      bool physical = true) {
    InterfaceAddress a;
    a.interfaceName = std::move(name);
    a.isUp = true;
    a.canBroadcast = broadcast.has_value();
    a.isPhysicalEthernet = physical;
    a.ipv4 = address;
    a.ipv4Broadcast = broadcast;
    return a;
}

// Makes the hardware record of an interface, without an IPv4 address, so it adds nothing to the
// local addresses by itself.
InterfaceAddress link(std::string name, Mac mac, bool physical = true) {
    InterfaceAddress a;
    a.interfaceName = std::move(name);
    a.isUp = true;
    a.canBroadcast = true;
    a.isPhysicalEthernet = physical;
    a.hardwareAddress = mac;
    return a;
}

TEST(StatusReportDisplayChoice, OwnChoiceElseFirstMainElseNone) {
    const std::vector<DisplayOption> secondMain = {{1, "Left", false}, {2, "Main", true}, {3, "Also", true}};
    // Display 7 is not in the list: an own choice is returned as it is, without a lookup.
    EXPECT_EQ(StatusReport::displayChoice(7, secondMain), 7u);
    EXPECT_EQ(StatusReport::displayChoice(std::nullopt, secondMain), 2u);
    // A list without a main display gives no choice; it doesn't fall back to its first entry.
    EXPECT_EQ(StatusReport::displayChoice(std::nullopt, std::vector<DisplayOption>{{1, "A", false}}),
              std::nullopt);
    EXPECT_EQ(StatusReport::displayChoice(std::nullopt, std::nullopt), std::nullopt);
}

TEST(StatusReportDisplayChoice, TheModelsSelectionIsIgnored) {
    MacStatus fromModel;
    fromModel.canCapture = true;
    fromModel.displays = std::vector<DisplayOption>{{4, "Main", true}};
    fromModel.selectedDisplayID = 99;
    // With no own choice, 99 gives way to the main display, 4. The own choice 5 below is kept
    // although no such display is listed, and the other fields, such as canCapture, carry over.
    EXPECT_EQ(StatusReport::withDisplayChoice(fromModel, std::nullopt).selectedDisplayID, 4u);
    EXPECT_EQ(StatusReport::withDisplayChoice(fromModel, 5).selectedDisplayID, 5u);
    EXPECT_TRUE(StatusReport::withDisplayChoice(fromModel, 5).canCapture);
}

TEST(StatusReportLocalAddresses, PhysicalEthernetAndSharedAddressSpaceSortedAsText) {
    // Wired and Wi-Fi count, a bridge, a container bridge and the loopback do not, an
    // overlay network counts by its 100.64.0.0/10 address.
    InterfaceAddress loopback = ipv4("lo", {127, 0, 0, 1}, std::nullopt, false);
    loopback.isLoopback = true;
    // Apart from being down, this entry would qualify as physical Ethernet, so isUp alone keeps it
    // out.
    InterfaceAddress down = ipv4("enp4s0", {192, 168, 9, 9});
    down.isUp = false;
    const std::vector<InterfaceAddress> entries = {
        ipv4("enp3s0", {192, 168, 1, 5}, Bytes4{192, 168, 1, 255}),
        ipv4("tailscale0", {100, 101, 102, 103}, std::nullopt, false),
        ipv4("wlp2s0", {10, 0, 0, 2}, Bytes4{10, 0, 0, 255}),
        ipv4("br0", {172, 16, 0, 1}, Bytes4{172, 16, 255, 255}, false),
        ipv4("docker0", {172, 17, 0, 1}, Bytes4{172, 17, 255, 255}, false),
        ipv4("eth0", {192, 168, 1, 5}),                       // the same address twice appears once
        ipv4("tun0", {100, 128, 0, 1}, std::nullopt, false),  // just outside 100.64.0.0/10
        ipv4("tun1", {100, 64, 0, 1}, std::nullopt, false),   // its first address
        loopback,
        down,
        link("enp3s0", {2, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}),
    };
    EXPECT_EQ(StatusReport::localAddresses(entries),
              (std::vector<std::string>{"10.0.0.2", "100.101.102.103", "100.64.0.1", "192.168.1.5"}));
}

TEST(StatusReportLocalAddresses, TextOrderIsNotNumericOrder) {
    EXPECT_EQ(StatusReport::localAddresses({ipv4("eth0", {9, 0, 0, 1}), ipv4("eth1", {10, 0, 0, 1})}),
              (std::vector<std::string>{"10.0.0.1", "9.0.0.1"}));
    EXPECT_TRUE(StatusReport::localAddresses({}).empty());
}

TEST(StatusReportSharedAddressSpace, ReadsTheDottedText) {
    // Exactly four numbers must remain, the first 100 and the second from 64 to 127. Empty or
    // non-numeric parts are skipped before counting, so "100..64.1.1" and "100.x.64.1.1" both read
    // as 100, 64, 1, 1, while three or five numbers fail.
    const struct {
        const char* text;
        bool shared;
    } cases[] = {{"100.64.0.0", true},   {"100.127.255.255", true}, {"100.63.1.1", false},
                 {"100.128.0.1", false}, {"101.64.0.1", false},     {"100..64.1.1", true},
                 {"100.64.1", false},    {"100.64.1.1.1", false},   {"100.x.64.1.1", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(StatusReport::isSharedAddressSpace(c.text), c.shared);
    }
}

TEST(StatusReportWakeTargets, OnePerPhysicalInterfaceWithBroadcastAndHardwareAddress) {
    const std::vector<InterfaceAddress> entries = {
        link("enp3s0", {0x02, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}),
        ipv4("enp3s0", {192, 168, 1, 5}, Bytes4{192, 168, 1, 255}),
        // Wi-Fi with a hardware address but no broadcast address: no target.
        link("wlp2s0", {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}),
        ipv4("wlp2s0", {10, 0, 0, 2}),
        // Bridges, containers and tunnels are never targets.
        link("br0", {2, 2, 2, 2, 2, 2}, false),
        ipv4("br0", {172, 16, 0, 1}, Bytes4{172, 16, 255, 255}, false),
        link("docker0", {2, 3, 3, 3, 3, 3}, false),
        ipv4("docker0", {172, 17, 0, 1}, Bytes4{172, 17, 255, 255}, false),
        ipv4("tailscale0", {100, 101, 102, 103}, Bytes4{100, 101, 102, 255}, false),
        // An address without a hardware record: no target.
        ipv4("eth1", {192, 168, 2, 5}, Bytes4{192, 168, 2, 255}),
    };
    // Only enp3s0 has both records, a broadcast address and the physical flag. Its hardware
    // address is written as lowercase hex pairs with leading zeros, so the byte 0x02 becomes "02".
    EXPECT_EQ(StatusReport::wakeTargets(entries),
              (std::vector<WakeTarget>{{"02:1a:2b:3c:4d:5e", "192.168.1.5", "192.168.1.255"}}));
}

// Two rules meet here: targets are ordered by interface name as text, and a name with several
// addresses still gives one target, using the last address listed.
TEST(StatusReportWakeTargets, ByNameAsTextTheLaterAddressOfANameWins) {
    const std::vector<InterfaceAddress> entries = {
        ipv4("eth2", {10, 0, 2, 1}, Bytes4{10, 0, 2, 255}),
        link("eth2", {0, 0, 0, 0, 0, 2}),
        ipv4("eth10", {10, 0, 10, 1}, Bytes4{10, 0, 10, 255}),
        link("eth10", {0, 0, 0, 0, 0, 0x10}),
        ipv4("eth0", {10, 0, 0, 1}, Bytes4{10, 0, 0, 255}),
        ipv4("eth0", {10, 0, 0, 7}, Bytes4{10, 0, 0, 255}),
        link("eth0", {0, 0, 0, 0, 0, 0}),
    };
    const auto targets = StatusReport::wakeTargets(entries);
    ASSERT_EQ(targets.size(), 3u);
    EXPECT_EQ(targets[0], (WakeTarget{"00:00:00:00:00:00", "10.0.0.7", "10.0.0.255"}));
    EXPECT_EQ(targets[1].lastAddress, "10.0.10.1");  // eth10 before eth2
    EXPECT_EQ(targets[2].lastAddress, "10.0.2.1");
}

TEST(StatusReportWakeTargets, NeedsUpAndBroadcastCapable) {
    // Each interface fails by one flag on its IPv4 record, while its link() record is up and can
    // broadcast. The flags of the hardware record can't make up for it, and eth1 is refused even
    // though it has a broadcast address.
    InterfaceAddress down = ipv4("eth0", {10, 0, 0, 1}, Bytes4{10, 0, 0, 255});
    down.isUp = false;
    InterfaceAddress noBroadcastFlag = ipv4("eth1", {10, 0, 1, 1}, Bytes4{10, 0, 1, 255});
    noBroadcastFlag.canBroadcast = false;
    EXPECT_TRUE(StatusReport::wakeTargets({down, link("eth0", {1, 2, 3, 4, 5, 6}), noBroadcastFlag,
                                           link("eth1", {1, 2, 3, 4, 5, 7})})
                    .empty());
}

}  // namespace
}  // namespace quorvel
