// Interface enumeration inside the test environment's network namespace: a veth pair
// (one end marked as hardware-backed through a stand-in sysfs tree), a bridge, a tap
// device and loopback. The test runs itself again inside the namespace, because
// getifaddrs lists the interfaces of the calling process's namespace.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/linux/linux_network_interfaces.h"
#include "tests/support/child_process.h"
#include "tests/support/services.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

std::array<std::uint8_t, 4> ipv4(const std::string& text) {
    std::array<std::uint8_t, 4> bytes{};
    std::istringstream in(text);
    for (auto& byte : bytes) {
        int value = 0;
        in >> value;
        in.ignore(1);
        byte = static_cast<std::uint8_t>(value);
    }
    return bytes;
}

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The hardware address the kernel reports for `name`, from sysfs of this namespace.
std::optional<std::array<std::uint8_t, 6>> sysfsHardwareAddress(const std::string& name) {
    std::ifstream file("/sys/class/net/" + name + "/address");
    std::string text;
    if (!(file >> text)) return std::nullopt;
    std::array<std::uint8_t, 6> bytes{};
    for (int i = 0; i < 6; ++i)
        bytes[i] = static_cast<std::uint8_t>(std::stoi(text.substr(i * 3, 2), nullptr, 16));
    return bytes;
}

// Runs inside the namespace (see below).
void classifyInsideTheNamespace() {
    std::string veth = env("QUORVEL_NETNS_VETH"), peer = env("QUORVEL_NETNS_PEER");
    std::string bridge = env("QUORVEL_NETNS_BRIDGE"), tap = env("QUORVEL_NETNS_TAP");

    // A sysfs stand-in in which only `veth` has a device behind it; the others are
    // listed as the kernel lists virtual links (no device entry).
    std::filesystem::path fakeSys =
        std::filesystem::path(env("QUORVEL_TEST_ROOT")) / ("sysfs-" + std::to_string(getpid()));
    for (const auto& name : {veth, peer, bridge, tap, std::string("lo")})
        std::filesystem::create_directories(fakeSys / name);
    std::filesystem::create_directories(fakeSys / veth / "device");

    auto real = LinuxNetworkInterfaces().addresses();
    auto marked = LinuxNetworkInterfaces(fakeSys).addresses();
    std::filesystem::remove_all(fakeSys);
    ASSERT_TRUE(real && marked);

    // Per interface: what the records say.
    struct Seen {
        std::optional<InterfaceAddress> v4, link;
    };
    std::map<std::string, Seen> byName;
    for (const auto& a : *real) {
        if (a.ipv4) byName[a.interfaceName].v4 = a;
        if (a.hardwareAddress) byName[a.interfaceName].link = a;
    }
    // Nothing in this namespace is backed by hardware.
    for (const auto& a : *real) EXPECT_FALSE(a.isPhysicalEthernet) << a.interfaceName;

    ASSERT_TRUE(byName[veth].v4);
    EXPECT_EQ(*byName[veth].v4->ipv4, ipv4(env("QUORVEL_NETNS_VETH_ADDR")));
    EXPECT_EQ(byName[veth].v4->ipv4Broadcast, ipv4(env("QUORVEL_NETNS_VETH_BROADCAST")));
    EXPECT_TRUE(byName[veth].v4->isUp);
    EXPECT_TRUE(byName[veth].v4->canBroadcast);
    EXPECT_FALSE(byName[veth].v4->isLoopback);
    ASSERT_TRUE(byName[veth].link);
    EXPECT_EQ(byName[veth].link->hardwareAddress, sysfsHardwareAddress(veth));

    ASSERT_TRUE(byName[peer].v4);
    EXPECT_EQ(*byName[peer].v4->ipv4, ipv4(env("QUORVEL_NETNS_PEER_ADDR")));
    ASSERT_TRUE(byName[bridge].v4);
    EXPECT_EQ(*byName[bridge].v4->ipv4, ipv4(env("QUORVEL_NETNS_BRIDGE_ADDR")));
    ASSERT_TRUE(byName[tap].link);  // no address, but a link record with its hardware address
    EXPECT_EQ(byName[tap].link->hardwareAddress, sysfsHardwareAddress(tap));

    ASSERT_TRUE(byName["lo"].v4);
    EXPECT_EQ(*byName["lo"].v4->ipv4, ipv4("127.0.0.1"));
    EXPECT_TRUE(byName["lo"].v4->isLoopback);
    EXPECT_FALSE(byName["lo"].v4->canBroadcast);
    EXPECT_FALSE(byName["lo"].v4->ipv4Broadcast);

    // With a device behind it, the veth (link type Ethernet) counts as physical in all
    // its records; the bridge and the tap (also Ethernet type) and loopback do not.
    for (const auto& a : *marked) EXPECT_EQ(a.isPhysicalEthernet, a.interfaceName == veth) << a.interfaceName;
}

TEST(LinuxNetworkInterfaces, ClassifiesTheLinksOfTheTestNamespace) {
    if (std::getenv("QUORVEL_INSIDE_NETNS")) {
        classifyInsideTheNamespace();
        return;
    }
    QUORVEL_REQUIRE_SERVICE(std::getenv("QUORVEL_NETNS_EXEC") && std::getenv("QUORVEL_NETNS_TAP"),
                            "a test network namespace");
    auto argv = test::splitWords(env("QUORVEL_NETNS_EXEC"));
    argv.push_back("env");
    argv.push_back("QUORVEL_INSIDE_NETNS=1");
    for (const char* name : {"QUORVEL_NETNS_VETH", "QUORVEL_NETNS_PEER", "QUORVEL_NETNS_BRIDGE",
                             "QUORVEL_NETNS_TAP", "QUORVEL_NETNS_VETH_ADDR", "QUORVEL_NETNS_VETH_BROADCAST",
                             "QUORVEL_NETNS_PEER_ADDR", "QUORVEL_NETNS_BRIDGE_ADDR", "QUORVEL_TEST_ROOT"})
        argv.push_back(std::string(name) + "=" + env(name));
    argv.push_back(std::filesystem::read_symlink("/proc/self/exe"));
    argv.push_back("--gtest_filter=LinuxNetworkInterfaces.ClassifiesTheLinksOfTheTestNamespace");
    auto result = test::runProcess(argv, 30s);
    EXPECT_EQ(result.exitCode, 0) << result.output;
}

TEST(LinuxNetworkInterfaces, TheRootNamespaceHasLoopback) {
    auto addresses = LinuxNetworkInterfaces().addresses();
    ASSERT_TRUE(addresses);
    bool loopback = false;
    for (const auto& a : *addresses)
        if (a.isLoopback && a.ipv4 == ipv4("127.0.0.1")) loopback = a.isUp && !a.isPhysicalEthernet;
    EXPECT_TRUE(loopback);
}

}  // namespace
}  // namespace quorvel
