// A peer that vanishes while the server streams to it is given up after the keep-alive
// window, although keep-alive probes never go out while sent data waits for its
// acknowledgement. The test runs again in a fresh copy of this program inside a network
// namespace of its own (as this user), whose nftables ruleset then drops everything the
// peer sends.

#include <gtest/gtest.h>

#include <asio/read.hpp>
#include <asio/ssl/stream.hpp>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "kit/connection/quorvel_listener.h"
#include "tests/support/child_process.h"
#include "tests/support/connection_recorder.h"
#include "tests/support/privileged.h"
#include "tests/support/services.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using Closed = QuorvelConnection::Closed;

bool run(const std::string& command) {
    // Every step is bounded, so a wedged tool cannot hang the test.
    return std::system(("timeout 10 " + command + " >/dev/null 2>&1").c_str()) == 0;
}

// Drops every TCP segment sent from `port` (the peer's side) in this process's network
// namespace from now on.
bool dropFrom(std::uint16_t port) {
    const auto nft = test::findSystemTool("nft");
    if (!nft) return false;
    const std::string command = test::rootShellPrefix() + *nft + " ";
    return run(command + "add table inet quorvel_test") &&
           run(command + "'add chain inet quorvel_test input { type filter hook input priority 0; }'") &&
           run(command + "add rule inet quorvel_test input tcp sport " + std::to_string(port) + " drop");
}

TEST(UserTimeoutITest, APeerThatVanishesMidStreamIsGivenUpAfterTheKeepAliveWindow) {
    if (!test::inFreshNetworkNamespaceNow()) {
        std::string whyNot;
        QUORVEL_REQUIRE_SERVICE(test::canRunAsRoot(whyNot), whyNot);
        QUORVEL_REQUIRE_SERVICE(test::findSystemTool("nft") && test::findSystemTool("ip"), "nft and ip");
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        const auto result = test::runProcess(
            test::inFreshNetworkNamespace(
                {std::filesystem::read_symlink("/proc/self/exe"),
                 std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()}),
            90s);
        EXPECT_EQ(result.exitCode, 0) << result.output;
        return;
    }
    const Data secret(16, 0x42);
    test::LoopbackServer server(secret);

    // The peer: a plain TLS client made on this thread, so inside the namespace too.
    auto parameters = TransportParameters::quorvel(secret);
    asio::io_context io;
    asio::ssl::stream<asio::ip::tcp::socket> peer(io, parameters->tlsContext());
    peer.next_layer().connect(server.endpoint());
    peer.handshake(asio::ssl::stream_base::client);
    auto [accepted, events] = server.accepted(0);
    ASSERT_TRUE(accepted);
    ASSERT_TRUE(events->waitForReady());

    std::atomic<bool> reading{true};
    std::thread reader([&] {
        std::array<std::uint8_t, 65536> sink{};
        std::error_code error;
        while (reading && !error) peer.read_some(asio::buffer(sink), error);
    });
    auto keepSending = [&] {
        while (accepted->queuedSends() < 8) accepted->send(MessageKind::videoFrame, Data(64 * 1024, 0x11));
    };
    for (int i = 0; i < 20; ++i) {
        keepSending();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    // The peer falls silent mid-stream: none of its acknowledgements arrive any more.
    ASSERT_TRUE(dropFrom(peer.next_layer().local_endpoint().port()));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(45);
    while (events->countOf<Closed>() == 0 && std::chrono::steady_clock::now() < deadline) {
        keepSending();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(events->countOf<Closed>(), 1u) << "still connected 45 s after the peer fell silent";
    ASSERT_TRUE(events->closed()->reason);
    EXPECT_NE(events->closed()->reason->find("timed out"), std::string::npos) << *events->closed()->reason;

    reading = false;
    std::error_code ignored;
    peer.next_layer().shutdown(asio::socket_base::shutdown_both, ignored);
    peer.next_layer().close(ignored);
    reader.join();
}

}  // namespace
}  // namespace quorvel
