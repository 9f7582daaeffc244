/*
 * Runs the connection code against the openssl command line tool, so that the handshake and the
 * framing are checked by a TLS peer that shares no code with them. Each test starts openssl
 * through popen with the key derived from `secret`, feeds it frames through its standard input,
 * and reads back what it received from the file its output goes to. A frame is a four-byte
 * big-endian kind, a four-byte big-endian length and the payload; the tests spell these bytes out
 * by hand. The listener is checked with a matching and a foreign identity, the client side with a
 * server that may start late.
 */
#include <gtest/gtest.h>
#include <sys/types.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "kit/connection/quorvel_listener.h"
#include "tests/support/bytes_literal.h"
#include "tests/support/connection_recorder.h"
#include "tests/support/services.h"

namespace quorvel {
namespace {

using Closed = QuorvelConnection::Closed;
using Message = QuorvelConnection::Message;
using Ready = QuorvelConnection::Ready;

const Data secret = test::hexBytes("01 23 45 67 89 AB CD EF FE DC BA 98 76 54 32 10");

// The -psk option of openssl takes the key as hex digits. Each byte must give exactly two of them:
// 0x0a becomes "0a", since a bare "a" would shift all digits after it.
std::string keyHex() {
    const auto key = TransportParameters::deriveKey(secret);
    std::string hex;
    for (auto b : key) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    return hex;
}

bool haveOpenssl() {
    return std::system("command -v openssl >/dev/null 2>&1") == 0;
}

// Runs `openssl s_client` with its standard input on a pipe this test holds open:
// it first sends one frame (kind 7, "hello"), and it quits at end of input, when the
// test is done. What it received is left in a file.
struct SClient {
    std::string out;
    FILE* input = nullptr;
    SClient(std::uint16_t port, const std::string& identity) {
        out = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/quorvel-s_client-" +
              std::to_string(port) + ".out";
        // With exec the shell becomes openssl, so pclose waits for openssl itself. -quiet keeps
        // session details out of the output, which lets received() be compared as a whole.
        const std::string command =
            "exec openssl s_client -quiet -psk " + keyHex() + " -psk_identity " + identity +
            " -tls1_2 -cipher PSK-AES128-GCM-SHA256 -connect 127.0.0.1:" + std::to_string(port) + " >" + out +
            " 2>/dev/null";
        input = popen(command.c_str(), "w");
        EXPECT_NE(input, nullptr);
        if (!input) return;
        // The terminating NUL is not part of the frame: 4 + 4 + 5 = 13 bytes are sent.
        static const char frame[] = "\0\0\0\x07\0\0\0\x05hello";
        std::fwrite(frame, 1, sizeof frame - 1, input);
        // A pipe is fully buffered by stdio; without the flush the frame would stay in this
        // process until pclose.
        std::fflush(input);
    }
    ~SClient() {
        // pclose waits for the child to end, so the file is removed only after its last write.
        if (input) pclose(input);
        std::remove(out.c_str());
    }
    // Reads the file afresh on each call, so it can be polled; a file not there yet reads as
    // empty.
    std::string received() const {
        std::ifstream file(out, std::ios::binary);
        return {std::istreambuf_iterator<char>(file), {}};
    }
};

TEST(QuorvelListenerITest, OpensslSClientCompletesTheHandshakeAndFramesFlowBothWays) {
    QUORVEL_REQUIRE_SERVICE(haveOpenssl(), "openssl command");
    test::LoopbackServer server(secret);
    SClient peer(server.endpoint().port(), "quorvel");

    auto [connection, events] = server.accepted(0);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(events->waitForMessages(1));
    EXPECT_EQ(events->countOf<Ready>(), 1u);
    EXPECT_EQ(events->messages().front(), (Message{7, test::bytesOf("hello")}));

    connection->send(MessageKind::commandDone, test::bytesOf("bye"));
    // The literal is split because b is a hex digit and would otherwise be taken into the \x03
    // escape. The explicit length 11 keeps the zero bytes.
    const std::string expected(
        "\0\0\0\x10\0\0\0\x03"
        "bye",
        11);
    // The peer writes its file in its own time: poll for up to 200 x 25 ms = 5 s, then let the
    // check below show what did arrive.
    for (int i = 0; i < 200 && peer.received() != expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_EQ(peer.received(), expected);
    connection->cancel();
    ASSERT_TRUE(events->waitForClosed());
    // A close that this side asked for carries no reason, unlike the refusal in the next test.
    EXPECT_EQ(events->closed(), Closed{});
}

TEST(QuorvelListenerITest, OpensslSClientWithAnotherIdentityIsRefused) {
    QUORVEL_REQUIRE_SERVICE(haveOpenssl(), "openssl command");
    test::LoopbackServer server(secret);
    // The key is the right one, so the identity alone causes the refusal.
    SClient peer(server.endpoint().port(), "stranger");

    auto [connection, events] = server.accepted(0);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(events->waitForClosed());
    EXPECT_EQ(events->countOf<Ready>(), 0u);
    // The peer was handed its "hello" frame at once, yet none of it may surface as a message.
    EXPECT_EQ(events->countOf<Message>(), 0u);
    EXPECT_TRUE(events->closed()->reason.has_value());
}

// `openssl s_server` on a port, relaying its standard input (a pipe this test holds)
// to its client and printing what the client sends. It goes back to accepting when
// its client leaves, so it is stopped by its pid.
struct SServer {
    std::string out;
    std::string pidFile;
    FILE* input = nullptr;

    explicit SServer(std::uint16_t port) {
        out = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/quorvel-s_server-" +
              std::to_string(port) + ".out";
        pidFile = out + ".pid";
        // The shell writes its own pid and then execs, which keeps the pid, so the file names the
        // openssl process.
        const std::string command =
            "echo $$ >" + pidFile +
            "; exec openssl s_server -quiet -nocert -accept 127.0.0.1:" + std::to_string(port) + " -psk " +
            keyHex() + " -psk_identity quorvel -tls1_2 -cipher PSK-AES128-GCM-SHA256 >" + out +
            " 2>/dev/null";
        input = popen(command.c_str(), "w");
    }
    ~SServer() {
        if (!input) return;
        pid_t pid = 0;
        // The shell may not have written the pid yet. A failed read leaves 0, and the loop retries
        // for up to 100 x 10 ms = 1 s.
        for (int i = 0; i < 100 && pid == 0; ++i) {
            std::ifstream(pidFile) >> pid;
            if (pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The signal must come before pclose, which would otherwise wait for a server that keeps
        // accepting. A pid of 0 would signal this whole process group.
        if (pid > 0) kill(pid, SIGTERM);
        pclose(input);
        std::remove(out.c_str());
        std::remove(pidFile.c_str());
    }
    void write(std::string_view bytes) {
        std::fwrite(bytes.data(), 1, bytes.size(), input);
        std::fflush(input);
    }
    std::string received() const {
        std::ifstream file(out, std::ios::binary);
        return {std::istreambuf_iterator<char>(file), {}};
    }
};

TEST(QuorvelConnectionITest, ClientReachesOpensslSServerAndFramesFlowBothWays) {
    QUORVEL_REQUIRE_SERVICE(haveOpenssl(), "openssl command");
    asio::io_context io;
    // Port 0 lets the system pick a free port. The endpoint is read while the socket is open, and
    // the socket is closed before s_server binds the same port.
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto endpoint = probe.local_endpoint();
    probe.close();

    SServer peer(endpoint.port());
    ASSERT_NE(peer.input, nullptr);
    // Until s_server listens the client reports waiting and tries again.
    test::LoopbackClient client(QuorvelConnection::connect(endpoint, secret));
    ASSERT_TRUE(client.recorder.waitForReady(std::chrono::seconds(30)));
    client.connection->send(MessageKind::hello, test::bytesOf("hi"));

    // The length is given because the literal starts with a zero byte and would otherwise be read
    // as empty.
    peer.write(std::string_view("\0\0\0\x0c\0\0\0\x02ok", 10));
    ASSERT_TRUE(client.recorder.waitForMessages(1));
    EXPECT_EQ(client.recorder.messages().front(), (Message{12, test::bytesOf("ok")}));

    const std::string expected(
        "\0\0\0\x01\0\0\0\x02"
        "hi",
        10);
    for (int i = 0; i < 200 && peer.received() != expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_EQ(peer.received(), expected);
}

}  // namespace
}  // namespace quorvel
