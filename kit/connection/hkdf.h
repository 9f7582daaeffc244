#pragma once

#include <cstddef>

#include "kit/wire/bytes.h"

// HKDF (RFC 5869) through OpenSSL's EVP_KDF.
namespace quorvel::Hkdf {

// Extract-then-expand with SHA-256. An empty `salt` is the RFC's default (a
// hash-length string of zeros). `length` is at most 255 * 32 bytes.
Data sha256(ByteView inputKeyMaterial, ByteView salt, ByteView info, std::size_t length);

}  // namespace quorvel::Hkdf
