/*
 * Pins down what a connection's transport is built from: the key derived from the secret, the TLS
 * context and the TCP socket options. Hkdf is first held to published vectors, which lets a later
 * test use it as the reference for deriveKey. TLS settings are read back through OpenSSL and
 * socket options through getsockopt, so the checks see what took effect and not what was asked
 * for.
 */
#include "kit/connection/transport_parameters.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>

#include "kit/connection/hkdf.h"
#include "tests/support/bytes_literal.h"

namespace quorvel {
namespace {

using test::hexBytes;

struct HkdfCase {
    const char* name;
    Data ikm;
    Data salt;
    Data info;
    // Output length in bytes, passed to the derivation on its own; it matches the size of `okm`.
    std::size_t length;
    Data okm;
};

// Both ends are included: counting(0xb0, 0xff) gives 80 bytes. The counter is an int because a
// byte would wrap from 0xff to 0 and the loop would never end.
Data counting(std::uint8_t from, std::uint8_t to) {
    Data out;
    for (int b = from; b <= to; ++b) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

TEST(HkdfTest, Rfc5869Sha256Cases) {
    // SHA-256 yields 32 bytes per block, so the lengths also exercise joining and cutting blocks:
    // 42 takes one block and 10 bytes of the second, 82 takes two and 18 bytes of the third.
    const std::vector<HkdfCase> cases = {
        {"case 1", Data(22, 0x0b), counting(0x00, 0x0c), counting(0xf0, 0xf9), 42,
         hexBytes("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865")},
        {"case 2", counting(0x00, 0x4f), counting(0x60, 0xaf), counting(0xb0, 0xff), 82,
         hexBytes("b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
                  "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
                  "cc30c58179ec3e87c14c01d5c1f3434f1d87")},
        {"case 3 (no salt, no info)",
         Data(22, 0x0b),
         {},
         {},
         42,
         hexBytes("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Compared as hex text so that a mismatch prints readably.
        EXPECT_EQ(test::hexString(Hkdf::sha256(c.ikm, c.salt, c.info, c.length)), test::hexString(c.okm));
    }
}

// The derivation takes a secret of any length, an empty one included (a keychain
// item can hold empty bytes); the factory has no failure path.
TEST(HkdfTest, EmptyInputKeyMaterialDerivesAKey) {
    EXPECT_EQ(
        Hkdf::sha256({}, {}, {}, 42),
        hexBytes("eb70f01dede9afafa449eee1b1286504e1f62388b3f7dd4f956697b0e828fe181e59c2ec0fe6e7e7ac26"));
    // Differs from the output above even in its first bytes, because deriveKey passes its label as
    // info.
    const auto key = TransportParameters::deriveKey({});
    EXPECT_EQ(Data(key.begin(), key.end()),
              hexBytes("bb8f78e48bd0627a4a0193faf8d9a537ed1c7da0b5def6efa5065d230fc6a8fa"));
    EXPECT_NO_THROW(TransportParameters::quorvel(Data{}));
}

TEST(TransportParametersTest, KeyIsHkdfOfTheSecretWithTheProductLabel) {
    const Data secret = counting(0, 15);
    const auto key = TransportParameters::deriveKey(secret);
    // The recipe is written out here: no salt, the label as info, 32 bytes. Changing any of them
    // changes the key, and a peer using the former recipe could no longer complete a handshake.
    const Data expected = Hkdf::sha256(secret, {}, test::bytesOf("quorvel-psk-v1"), 32);
    EXPECT_EQ(Data(key.begin(), key.end()), expected);
    // Guards against a counted terminating NUL, which would make the label 15 bytes and alter the
    // key.
    EXPECT_EQ(TransportParameters::keyDerivationLabel.size(), 14u);
    EXPECT_EQ(TransportParameters::pskIdentity.size(), 7u);

    // Two parameter sets of one secret: independent objects, identical keys.
    const auto a = TransportParameters::quorvel(secret);
    const auto b = TransportParameters::quorvel(secret);
    EXPECT_NE(a.get(), b.get());
    EXPECT_NE(a->tlsContext().native_handle(), b->tlsContext().native_handle());
    EXPECT_EQ(a->key(), b->key());

    // One flipped bit gives an unrelated key.
    Data flipped = secret;
    flipped[0] ^= 0x01;
    const auto other = TransportParameters::deriveKey(flipped);
    int equalBytes = 0;
    for (std::size_t i = 0; i < key.size(); ++i) equalBytes += key[i] == other[i] ? 1 : 0;
    // Unrelated bytes match with a chance of 1 in 256, so about 32 / 256 = 0.125 matches are
    // expected and four would be far out of line. The inputs are fixed, so the result is the same
    // on every run.
    EXPECT_LT(equalBytes, 4);
}

TEST(TransportParametersTest, ContextOffersOnlyTls12WithThePskSuite) {
    const auto parameters = TransportParameters::quorvel(Data(16, 1));
    SSL_CTX* ctx = parameters->tlsContext().native_handle();
    // Equal lower and upper bounds leave a single version to negotiate.
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_get_security_level(ctx), 2);
    SSL* ssl = SSL_new(ctx);
    ASSERT_NE(ssl, nullptr);
    // This list leaves out suites that the version bounds, the security level or an absent client
    // PSK callback rule out, so it tells more than the configured cipher string. The caller owns
    // the returned stack.
    STACK_OF(SSL_CIPHER)* ciphers = SSL_get1_supported_ciphers(ssl);
    ASSERT_NE(ciphers, nullptr);
    std::vector<std::string> names;
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i)
        names.push_back(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i)));
    // Frees the stack alone; the ciphers in it belong to OpenSSL.
    sk_SSL_CIPHER_free(ciphers);
    SSL_free(ssl);
    EXPECT_EQ(names, std::vector<std::string>{"PSK-AES128-GCM-SHA256"});
}

TEST(TransportParametersTest, TcpOptionsAreSetOnTheSocket) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket client(io);
    // Nothing calls accept: the kernel completes the connection in the listen backlog, which is
    // enough to set options on a connected socket.
    client.connect(acceptor.local_endpoint());
    const auto parameters = TransportParameters::quorvel(Data(16, 1));
    EXPECT_FALSE(parameters->applyTcpOptions(client));

    auto get = [&](int level, int name) {
        // Stays -1 if getsockopt fails, so an option that cannot be read fails its check.
        int value = -1;
        socklen_t size = sizeof value;
        getsockopt(client.native_handle(), level, name, &value, &size);
        return value;
    };
    EXPECT_EQ(get(IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(get(SOL_SOCKET, SO_KEEPALIVE), 1);
    // The idle time and the probe interval are in seconds, while the user timeout below is in
    // milliseconds.
    EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPIDLE), 5);
    EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPINTVL), 2);
    EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPCNT), 3);
    // Keep-alive does not probe while sent data waits for its acknowledgement; the user
    // timeout gives a vanished peer up in the same 5 + 3 x 2 s window.
    EXPECT_EQ(get(IPPROTO_TCP, TCP_USER_TIMEOUT), 11000);
    EXPECT_EQ(get(IPPROTO_TCP, TCP_NOTSENT_LOWAT), TransportParameters::notSentLowWatermark);
    EXPECT_EQ(get(IPPROTO_IP, IP_TOS), 0x88);
}

}  // namespace
}  // namespace quorvel
