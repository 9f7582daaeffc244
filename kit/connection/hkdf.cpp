#include "kit/connection/hkdf.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>
#include <stdexcept>

namespace quorvel::Hkdf {

Data sha256(ByteView inputKeyMaterial, ByteView salt, ByteView info, std::size_t length) {
    const std::unique_ptr<EVP_KDF, void (*)(EVP_KDF*)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr),
                                                           EVP_KDF_free);
    if (!kdf) throw std::runtime_error("HKDF is not available in this OpenSSL");
    const std::unique_ptr<EVP_KDF_CTX, void (*)(EVP_KDF_CTX*)> context(EVP_KDF_CTX_new(kdf.get()),
                                                                       EVP_KDF_CTX_free);
    if (!context) throw std::runtime_error("HKDF context could not be created");

    // OpenSSL takes non-const pointers in OSSL_PARAM; it only reads these. It refuses
    // a null pointer even with a length of 0, and an empty vector may have one, so
    // empty inputs point at a byte of their own.
    static std::uint8_t emptyInput = 0;
    auto octets = [](const char* name, ByteView bytes) {
        auto* data = bytes.empty() ? &emptyInput : const_cast<std::uint8_t*>(bytes.data());
        return OSSL_PARAM_construct_octet_string(name, data, bytes.size());
    };
    char digest[] = "SHA256";
    OSSL_PARAM params[5];
    std::size_t n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = octets(OSSL_KDF_PARAM_KEY, inputKeyMaterial);
    if (!salt.empty()) params[n++] = octets(OSSL_KDF_PARAM_SALT, salt);
    params[n++] = octets(OSSL_KDF_PARAM_INFO, info);
    params[n] = OSSL_PARAM_construct_end();

    Data out(length);
    if (EVP_KDF_derive(context.get(), out.data(), out.size(), params) != 1) {
        throw std::runtime_error("HKDF derivation failed");
    }
    return out;
}

}  // namespace quorvel::Hkdf
