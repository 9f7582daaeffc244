#pragma once

#include <array>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "kit/wire/bytes.h"

namespace quorvel {

// The transport both ends speak, derived from the pairing secret: TLS 1.2 with one
// pre-shared key and the single suite TLS_PSK_WITH_AES_128_GCM_SHA256, no
// certificates, over TCP with fast keep-alive. One context serves client and server
// connections alike. A peer without the secret cannot finish the handshake.
class TransportParameters {
public:
    using Key = std::array<std::uint8_t, 32>;

    // HKDF-SHA256 info for the key (14 bytes) and the identity that names it (7 bytes).
    static constexpr std::string_view keyDerivationLabel = "quorvel-psk-v1";
    static constexpr std::string_view pskIdentity = "quorvel";
    static constexpr const char* cipherList = "PSK-AES128-GCM-SHA256";
    // OpenSSL refuses PSK suites without forward secrecy from level 3 up, and some
    // systems raise the default: the level is set explicitly.
    static constexpr int securityLevel = 2;

    static constexpr int keepAliveIdleSeconds = 5;
    static constexpr int keepAliveIntervalSeconds = 2;
    static constexpr int keepAliveCount = 3;
    // Keep-alive probes only go out on an idle link; while sent data waits for its
    // acknowledgement they never fire. Unacknowledged data is given up after the same
    // window, so a peer that vanishes mid-stream is noticed as quickly as an idle one.
    static constexpr unsigned userTimeoutMilliseconds =
        (keepAliveIdleSeconds + keepAliveCount * keepAliveIntervalSeconds) * 1000;
    // DSCP AF41 (34), interactive video, in the upper six bits of the TOS byte.
    static constexpr int trafficClass = 34 << 2;
    // Unsent bytes the kernel may hold per socket before it stops taking more. Kept
    // small so a congested link leaves whole messages in our own send queue, where
    // QuorvelConnection::queuedSends counts them; see the README for the measurement.
    static constexpr int notSentLowWatermark = 128 * 1024;

    // HKDF-SHA256(secret, no salt, keyDerivationLabel), 32 bytes. The intermediate
    // copies on the heap are overwritten before they are freed.
    static Key deriveKey(ByteView secret);

    // A fresh parameter set for `secret`.
    static std::shared_ptr<TransportParameters> quorvel(ByteView secret);

    // The same stack presenting `identity` as a client. Servers built from any set
    // accept only `pskIdentity`; this exists so that refusal can be checked.
    static std::shared_ptr<TransportParameters> presenting(ByteView secret, std::string identity);

    TransportParameters(const TransportParameters&) = delete;
    TransportParameters& operator=(const TransportParameters&) = delete;
    // Overwrites the key, so it does not stay behind in freed memory.
    ~TransportParameters();

    const Key& key() const { return key_; }
    const std::string& clientIdentity() const { return clientIdentity_; }
    asio::ssl::context& tlsContext() { return context_; }

    // Close-on-exec, no-delay, keep-alive 5/2/3, a user timeout of 11 s, AF41 and the
    // not-sent low watermark. Best effort: the first failure is returned, the remaining
    // options are still tried.
    std::error_code applyTcpOptions(asio::ip::tcp::socket& socket) const;

private:
    TransportParameters(ByteView secret, std::string identity);

    Key key_{};
    std::string clientIdentity_;
    asio::ssl::context context_;
};

}  // namespace quorvel
