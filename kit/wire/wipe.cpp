/*
 * Overwrites buffers through OPENSSL_cleanse; the container overloads hand their storage to the
 * pointer overload.
 */
#include "kit/wire/wipe.h"

#include <openssl/crypto.h>

namespace quorvel {

void wipe(void* data, std::size_t size) {
    if (data && size) OPENSSL_cleanse(data, size);
}

void wipe(std::string& text) {
    // Growing to exactly the capacity cannot reallocate, so the old bytes stay in reach.
    text.resize(text.capacity());
    wipe(text.data(), text.size());
    text.clear();
}

void wipe(std::u16string& text) {
    text.resize(text.capacity());
    wipe(text.data(), text.size() * sizeof(char16_t));
    text.clear();
}

void wipe(Data& bytes) {
    bytes.resize(bytes.capacity());
    wipe(bytes.data(), bytes.size());
    bytes.clear();
}

}  // namespace quorvel
