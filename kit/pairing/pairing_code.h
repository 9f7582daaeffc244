#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "kit/wire/bytes.h"

// The pairing secret, the code people read and type, and the public fingerprint.
namespace quorvel::PairingCode {

inline constexpr std::size_t secretLength = 16;

// Label hashed ahead of the secret for the fingerprint; the phone uses the same bytes.
inline constexpr std::string_view fingerprintLabel = "quorvel-fp-v1";

// 16 bytes from OpenSSL's CSPRNG. If the generator fails the process aborts:
// no secret from a weaker source is ever returned.
Data generateSecret();

// Base-32 (RFC 4648 bit order, Crockford's alphabet, no padding) in groups of four
// joined with "-". Any length; empty input gives "".
std::string format(ByteView bytes);

// Reads a code back: upper-cases (full Unicode mapping), drops "-" and Unicode
// white space anywhere, accepts O as 0 and I/L as 1. Nothing unless exactly 16
// bytes result. `text` is UTF-8.
std::optional<Data> parse(std::string_view text);

// First 8 bytes of SHA-256(label || secret) as 16 lower-case hex digits.
std::string fingerprint(ByteView secret);

}  // namespace quorvel::PairingCode
