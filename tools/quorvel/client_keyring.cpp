#include "tools/quorvel/client_keyring.h"

#include <libsecret/secret.h>

#include "platform/linux/shared/secret_schema.h"

namespace quorvel {
namespace {

const SecretSchema* clientSchema() {
    static const SecretSchema schema = SecretSchemas::strings("org.quorvel.Client", {"service", "account"});
    return &schema;
}

[[noreturn]] void fail(const char* what, GError* error) {
    throw KeyringError(SecretSchemas::failureText(std::string("the keyring could not ") + what, error));
}

class SecretServiceKeyring : public ClientKeyring {
public:
    void store(const std::string& fingerprint, const std::string& label, ByteView secret) override {
        GError* error = nullptr;
        const auto value = SecretSchemas::value(secret);
        // The store replaces an item with the same attributes, so there is one per fingerprint.
        const gboolean ok = secret_password_storev_binary_sync(
            clientSchema(), attributesOf(fingerprint).get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
            value.get(), nullptr, &error);
        if (!ok) fail("store the secret", error);
    }

    std::optional<Data> lookup(const std::string& fingerprint) override {
        GError* error = nullptr;
        SecretSchemas::Value value(secret_password_lookupv_binary_sync(
            clientSchema(), attributesOf(fingerprint).get(), nullptr, &error));
        if (error) fail("be read", error);
        if (!value) return std::nullopt;
        return SecretSchemas::bytes(value.get());
    }

    void remove(const std::string& fingerprint) override {
        GError* error = nullptr;
        secret_password_clearv_sync(clientSchema(), attributesOf(fingerprint).get(), nullptr, &error);
        if (error) fail("remove the secret", error);
    }

private:
    static SecretSchemas::Attributes attributesOf(const std::string& fingerprint) {
        return SecretSchemas::attributes({{"service", service}, {"account", fingerprint.c_str()}});
    }
};

}  // namespace

std::shared_ptr<ClientKeyring> makeSecretServiceKeyring() {
    return std::make_shared<SecretServiceKeyring>();
}

void MemoryKeyring::store(const std::string& fingerprint, const std::string& label, ByteView secret) {
    std::lock_guard lock(mutex_);
    items_[fingerprint] = {label, Data(secret.begin(), secret.end())};
}

std::optional<Data> MemoryKeyring::lookup(const std::string& fingerprint) {
    std::lock_guard lock(mutex_);
    const auto it = items_.find(fingerprint);
    if (it == items_.end()) return std::nullopt;
    return it->second.second;
}

void MemoryKeyring::remove(const std::string& fingerprint) {
    std::lock_guard lock(mutex_);
    items_.erase(fingerprint);
}

std::optional<std::string> MemoryKeyring::label(const std::string& fingerprint) const {
    std::lock_guard lock(mutex_);
    const auto it = items_.find(fingerprint);
    if (it == items_.end()) return std::nullopt;
    return it->second.first;
}

}  // namespace quorvel
