/*
 * Implements the keyring twice: over libsecret's blocking calls, and over a map guarded by a
 * mutex. In both, the fingerprint alone selects an item and the label is just stored beside the
 * secret. The libsecret calls share one schema and the same pair of attributes, which is what lets
 * lookup and remove find what store wrote. Their errors all leave through fail() as a
 * KeyringError.
 */
#include "tools/quorvel/client_keyring.h"

#include <libsecret/secret.h>

namespace quorvel {
namespace {

// Static, so the pointer stays valid for every call. The schema's name takes part in matching, so
// changing it or the attributes would leave stored secrets unfound. The null name ends the
// attribute list.
const SecretSchema* clientSchema() {
    static const SecretSchema schema = {"org.quorvel.Client",
                                        SECRET_SCHEMA_NONE,
                                        {
                                            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        },
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return &schema;
}

// Takes ownership of `error`, which may be null; its message is copied before it is freed.
[[noreturn]] void fail(const char* what, GError* error) {
    std::string text = std::string("the keyring could not ") + what;
    if (error && error->message) text += ": " + std::string(error->message);
    if (error) g_error_free(error);
    throw KeyringError(text);
}

class SecretServiceKeyring : public ClientKeyring {
public:
    void store(const std::string& fingerprint, const std::string& label, ByteView secret) override {
        GError* error = nullptr;
        // The length is passed explicitly because a secret is binary and may contain zero bytes.
        SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                                              gssize(secret.size()), "application/octet-stream");
        // The store replaces an item with the same attributes, so there is one per fingerprint.
        const gboolean ok = secret_password_store_binary_sync(
            clientSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &error, "service",
            service, "account", fingerprint.c_str(), nullptr);
        // Released before the check, since fail() throws and would skip it.
        secret_value_unref(value);
        if (!ok) fail("store the secret", error);
    }

    std::optional<Data> lookup(const std::string& fingerprint) override {
        GError* error = nullptr;
        SecretValue* value = secret_password_lookup_binary_sync(
            clientSchema(), nullptr, &error, "service", service, "account", fingerprint.c_str(), nullptr);
        // A null value alone means that no such item exists; only `error` tells a failure from
        // that, so it is checked first.
        if (error) fail("be read", error);
        if (!value) return std::nullopt;
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        // Copied before the unref, because the bytes belong to `value`.
        Data out(reinterpret_cast<const std::uint8_t*>(bytes),
                 reinterpret_cast<const std::uint8_t*>(bytes) + length);
        secret_value_unref(value);
        return out;
    }

    void remove(const std::string& fingerprint) override {
        GError* error = nullptr;
        secret_password_clear_sync(clientSchema(), nullptr, &error, "service", service, "account",
                                   fingerprint.c_str(), nullptr);
        // The call's return value is ignored: false without an error just means there was nothing
        // to remove.
        if (error) fail("remove the secret", error);
    }
};

}  // namespace

std::shared_ptr<ClientKeyring> makeSecretServiceKeyring() {
    return std::make_shared<SecretServiceKeyring>();
}

void MemoryKeyring::store(const std::string& fingerprint, const std::string& label, ByteView secret) {
    std::lock_guard lock(mutex_);
    // Overwrites label and secret together when the fingerprint is already there.
    items_[fingerprint] = {label, Data(secret.begin(), secret.end())};
}

std::optional<Data> MemoryKeyring::lookup(const std::string& fingerprint) {
    std::lock_guard lock(mutex_);
    const auto it = items_.find(fingerprint);
    if (it == items_.end()) return std::nullopt;
    // An item is a pair of label and secret; the copy is made while the lock is still held.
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
