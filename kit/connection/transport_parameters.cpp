#include "kit/connection/transport_parameters.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <asio/ip/tcp.hpp>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "kit/connection/hkdf.h"
#include "kit/wire/wipe.h"

namespace quorvel {
namespace {

// OpenSSL is set up before main, so its clean-up at exit runs after the shared
// dispatch pool (created later, on first use) has joined its threads; each thread's
// OpenSSL state is then released as the thread ends instead of being left behind.
const bool openSslReady = OPENSSL_init_ssl(0, nullptr) == 1;

// asio keeps its own callback in the context's app data, so the parameters live in
// an ex_data slot of their own.
int parametersIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

const TransportParameters* parametersOf(SSL* ssl) {
    return static_cast<const TransportParameters*>(
        SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), parametersIndex()));
}

unsigned int serverCallback(SSL* ssl, const char* identity, unsigned char* psk, unsigned int maxPskLength) {
    const TransportParameters* parameters = parametersOf(ssl);
    if (parameters == nullptr || identity == nullptr) return 0;
    // Any identity but ours is refused: the client gets "unknown psk identity".
    if (std::string_view(identity) != TransportParameters::pskIdentity) return 0;
    const auto& key = parameters->key();
    if (maxPskLength < key.size()) return 0;
    std::memcpy(psk, key.data(), key.size());
    return static_cast<unsigned int>(key.size());
}

unsigned int clientCallback(SSL* ssl, const char* /*hint*/, char* identity, unsigned int maxIdentityLength,
                            unsigned char* psk, unsigned int maxPskLength) {
    const TransportParameters* parameters = parametersOf(ssl);
    if (parameters == nullptr) return 0;
    const std::string& name = parameters->clientIdentity();
    const auto& key = parameters->key();
    if (name.size() + 1 > maxIdentityLength || maxPskLength < key.size()) return 0;
    std::memcpy(identity, name.c_str(), name.size() + 1);
    std::memcpy(psk, key.data(), key.size());
    return static_cast<unsigned int>(key.size());
}

template <int Level, int Name>
using IntOption = asio::detail::socket_option::integer<Level, Name>;

}  // namespace

TransportParameters::Key TransportParameters::deriveKey(ByteView secret) {
    const ByteView info(reinterpret_cast<const std::uint8_t*>(keyDerivationLabel.data()),
                        keyDerivationLabel.size());
    Data derived = Hkdf::sha256(secret, {}, info, Key().size());
    Key key{};
    std::copy(derived.begin(), derived.end(), key.begin());
    wipe(derived);
    return key;
}

std::shared_ptr<TransportParameters> TransportParameters::quorvel(ByteView secret) {
    return std::shared_ptr<TransportParameters>(new TransportParameters(secret, std::string(pskIdentity)));
}

std::shared_ptr<TransportParameters> TransportParameters::presenting(ByteView secret, std::string identity) {
    return std::shared_ptr<TransportParameters>(new TransportParameters(secret, std::move(identity)));
}

TransportParameters::TransportParameters(ByteView secret, std::string identity)
    : key_(deriveKey(secret)), clientIdentity_(std::move(identity)), context_(asio::ssl::context::tls) {
    SSL_CTX* ctx = context_.native_handle();
    SSL_CTX_set_ex_data(ctx, parametersIndex(), this);
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(ctx, cipherList) != 1) {
        wipe(key_.data(), key_.size());
        throw std::runtime_error("this OpenSSL cannot offer TLS 1.2 with PSK-AES128-GCM-SHA256");
    }
    SSL_CTX_set_security_level(ctx, securityLevel);
    SSL_CTX_set_psk_server_callback(ctx, serverCallback);
    SSL_CTX_set_psk_client_callback(ctx, clientCallback);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
}

TransportParameters::~TransportParameters() {
    wipe(key_.data(), key_.size());
}

std::error_code TransportParameters::applyTcpOptions(asio::ip::tcp::socket& socket) const {
    std::error_code first;
    auto apply = [&](const auto& option) {
        std::error_code error;
        socket.set_option(option, error);
        if (error && !first) first = error;
    };
    // asio opens sockets without close-on-exec: a program started from this process
    // (by a desktop library, say) would otherwise hold the connection too.
    if (const int flags = ::fcntl(socket.native_handle(), F_GETFD);
        flags < 0 || ::fcntl(socket.native_handle(), F_SETFD, flags | FD_CLOEXEC) != 0) {
        first = std::error_code(errno, std::system_category());
    }
    apply(asio::ip::tcp::no_delay(true));
    apply(asio::socket_base::keep_alive(true));
    apply(IntOption<IPPROTO_TCP, TCP_KEEPIDLE>(keepAliveIdleSeconds));
    apply(IntOption<IPPROTO_TCP, TCP_KEEPINTVL>(keepAliveIntervalSeconds));
    apply(IntOption<IPPROTO_TCP, TCP_KEEPCNT>(keepAliveCount));
    apply(IntOption<IPPROTO_TCP, TCP_USER_TIMEOUT>(static_cast<int>(userTimeoutMilliseconds)));
    apply(IntOption<IPPROTO_TCP, TCP_NOTSENT_LOWAT>(notSentLowWatermark));
    std::error_code error;
    const auto local = socket.local_endpoint(error);
    if (!error && local.address().is_v6()) {
        apply(IntOption<IPPROTO_IPV6, IPV6_TCLASS>(trafficClass));
        // A dual-stack socket carries IPv4 as mapped addresses; those use the IPv4 TOS.
        if (local.address().to_v6().is_v4_mapped()) apply(IntOption<IPPROTO_IP, IP_TOS>(trafficClass));
    } else {
        apply(IntOption<IPPROTO_IP, IP_TOS>(trafficClass));
    }
    return first;
}

}  // namespace quorvel
