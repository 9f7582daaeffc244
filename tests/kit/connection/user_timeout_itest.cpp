// A peer that vanishes while the server streams to it is given up after the keep-alive
// window, although keep-alive probes never go out while sent data waits for its
// acknowledgement. The peer is made to vanish inside a private network namespace
// whose nftables ruleset drops everything it sends.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <asio/read.hpp>
#include <asio/ssl/stream.hpp>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "kit/connection/quorvel_listener.h"
#include "tests/support/connection_recorder.h"
#include "tests/support/services.h"

namespace quorvel {
namespace {

using Closed = QuorvelConnection::Closed;

bool run(const std::string& command) {
    // Every step is bounded, so a wedged tool cannot hang the test.
    return std::system(("timeout 10 " + command + " >/dev/null 2>&1").c_str()) == 0;
}

bool have(const std::string& tool) {
    return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// A network namespace of this run (its name carries the process id), removed at the
// end. The calling thread enters it and leaves it again; other threads stay where
// they are, and sockets keep the namespace they were made in.
class PrivateNamespace {
public:
    PrivateNamespace() : name_("quorvel-ut-" + std::to_string(getpid())) {
        if (geteuid() != 0 || !have("nft") || !have("ip")) return;
        if (!run("ip netns add " + name_)) return;
        created_ = true;
        if (!run("ip -n " + name_ + " link set lo up")) return;
        original_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
        if (original_ < 0 || target < 0) return;
        entered_ = setns(target, CLONE_NEWNET) == 0;
        close(target);
    }
    ~PrivateNamespace() {
        if (entered_) setns(original_, CLONE_NEWNET);
        if (original_ >= 0) close(original_);
        if (created_) run("ip netns del " + name_);
    }
    bool usable() const { return entered_; }

    // Drops every TCP segment sent from `port` (the peer's side) from now on.
    bool dropFrom(std::uint16_t port) {
        const std::string nft = "ip netns exec " + name_ + " nft ";
        return run(nft + "add table inet quorvel_test") &&
               run(nft + "'add chain inet quorvel_test input { type filter hook input priority 0; }'") &&
               run(nft + "add rule inet quorvel_test input tcp sport " + std::to_string(port) + " drop");
    }

private:
    std::string name_;
    bool created_ = false;
    bool entered_ = false;
    int original_ = -1;
};

TEST(UserTimeoutITest, APeerThatVanishesMidStreamIsGivenUpAfterTheKeepAliveWindow) {
    PrivateNamespace ns;
    QUORVEL_REQUIRE_SERVICE(ns.usable(), "network namespace with nftables (needs root)");
    const Data secret(16, 0x42);
    test::LoopbackServer server(secret);  // its socket lives in the namespace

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
    ASSERT_TRUE(ns.dropFrom(peer.next_layer().local_endpoint().port()));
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
