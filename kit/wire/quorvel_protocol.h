/*
 * Compile-time constants for finding and talking to a peer: protocol version, default port, DNS-SD
 * service type and two TXT keys.
 */
#pragma once

#include <cstdint>
#include <string_view>

namespace quorvel::QuorvelProtocol {

inline constexpr std::int64_t version = 1;
inline constexpr std::uint16_t defaultPort = 52710;
inline constexpr std::string_view serviceType = "_quorvel._tcp";

namespace TXTKey {
inline constexpr std::string_view fingerprint = "id";
inline constexpr std::string_view name = "n";
}  // namespace TXTKey

}  // namespace quorvel::QuorvelProtocol
