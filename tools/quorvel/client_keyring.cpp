/*
 * Keeps one secret per fingerprint behind the ClientKeyring interface: in libsecret, in memory, or
 * in two keyrings layered one over the other. makeClientKeyring puts the libsecret one in front of
 * a FileKeyring. A libsecret error goes through fail, which asks meansNoService which exception to
 * throw, and that choice steers FallbackKeyring: KeyringUnavailable sends it on to the file, while
 * a plain KeyringError passes through to the caller. So a locked keyring is reported instead of
 * being bypassed.
 */
#include "tools/quorvel/client_keyring.h"

#include <libsecret/secret.h>

#include "platform/linux/shared/secret_schema.h"
#include "tools/quorvel/file_keyring.h"

namespace quorvel {
namespace {

// Static, so the pointer handed to libsecret stays valid for the whole process. The attribute
// names must match those that attributesOf fills in.
const SecretSchema* clientSchema() {
    static const SecretSchema schema = SecretSchemas::strings("org.quorvel.Client", {"service", "account"});
    return &schema;
}

// No Secret Service to talk to: no session bus (or none that can be started), or no
// service that owns the name or its objects. A locked keyring, a dismissed prompt or a
// slow answer is not that: those are the keyring's own errors.
bool meansNoService(const GError* error) {
    // Every I/O error but these two counts as a missing service: G_IO_ERROR_CONNECTION_REFUSED
    // gives true, G_IO_ERROR_TIMED_OUT gives false.
    if (error->domain == G_IO_ERROR)
        return error->code != G_IO_ERROR_CANCELLED && error->code != G_IO_ERROR_TIMED_OUT;
    // Errors of other domains, such as libsecret's own SECRET_ERROR for a locked collection, come
    // from a service that did answer.
    if (error->domain != G_DBUS_ERROR) return false;
    switch (error->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_NO_SERVER:
        case G_DBUS_ERROR_DISCONNECTED:
        case G_DBUS_ERROR_NOT_SUPPORTED:
        case G_DBUS_ERROR_UNKNOWN_METHOD:
        case G_DBUS_ERROR_UNKNOWN_OBJECT:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_FORK_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
        case G_DBUS_ERROR_SPAWN_FAILED:
        case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
        case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
        case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
        case G_DBUS_ERROR_SPAWN_FILE_INVALID:
            return true;
        // G_DBUS_ERROR_NO_REPLY and G_DBUS_ERROR_ACCESS_DENIED, for example, end here and become a
        // plain KeyringError.
        default:
            return false;
    }
}

// `what` completes the sentence "the keyring could not ...". A null `error` is allowed and gives a
// plain KeyringError. The error is sorted before failureText is handed it, so nothing here reads
// it afterwards.
[[noreturn]] void fail(const char* what, GError* error) {
    const bool noService = error && meansNoService(error);
    std::string text = SecretSchemas::failureText(std::string("the keyring could not ") + what, error);
    if (noService) throw KeyringUnavailable(text);
    throw KeyringError(text);
}

// Holds no state of its own. Its calls are libsecret's synchronous ones, made without a
// cancellable, so they block the calling thread until the service has answered.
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
        // A null value means either a failure or no such item; only `error` tells them apart, so
        // it is checked first.
        if (error) fail("be read", error);
        if (!value) return std::nullopt;
        return SecretSchemas::bytes(value.get());
    }

    void remove(const std::string& fingerprint) override {
        GError* error = nullptr;
        secret_password_clearv_sync(clientSchema(), attributesOf(fingerprint).get(), nullptr, &error);
        // The result of the clear call is not used, because it is also false when there was
        // nothing to remove, which is no error here.
        if (error) fail("remove the secret", error);
    }

private:
    // All three operations build their attributes here, so they address the same item.
    static SecretSchemas::Attributes attributesOf(const std::string& fingerprint) {
        return SecretSchemas::attributes({{"service", service}, {"account", fingerprint.c_str()}});
    }
};

}  // namespace

std::shared_ptr<ClientKeyring> makeSecretServiceKeyring() {
    return std::make_shared<SecretServiceKeyring>();
}

// `notice` is not owned and must outlive this keyring; null keeps it quiet.
FallbackKeyring::FallbackKeyring(std::shared_ptr<ClientKeyring> primary,
                                 std::shared_ptr<ClientKeyring> fallback, std::string fallbackName,
                                 std::ostream* notice)
    : primary_(std::move(primary)),
      fallback_(std::move(fallback)),
      fallbackName_(std::move(fallbackName)),
      notice_(notice) {}

void FallbackKeyring::store(const std::string& fingerprint, const std::string& label, ByteView secret) {
    try {
        primary_->store(fingerprint, label, secret);
        return;
    } catch (const KeyringUnavailable& e) {
        // The notice comes after this call, so a file that cannot be written throws before anyone
        // is told that the secret is kept there.
        fallback_->store(fingerprint, label, secret);
        if (notice_ && !told_) {
            *notice_ << "quorvel: there is no Secret Service here (" << e.what()
                     << "); the secret is kept in " << fallbackName_ << ", which only you can read\n";
        }
        told_ = true;
    }
}

// An unreachable primary and a primary without the item both lead to the fallback. Any other
// KeyringError leaves at once, without asking the file.
std::optional<Data> FallbackKeyring::lookup(const std::string& fingerprint) {
    try {
        if (auto secret = primary_->lookup(fingerprint)) return secret;
    } catch (const KeyringUnavailable&) {
    }
    return fallback_->lookup(fingerprint);
}

// Clears the fallback even after the primary succeeded: a secret stored while the service was
// missing lies there, and lookup would find it again.
void FallbackKeyring::remove(const std::string& fingerprint) {
    try {
        primary_->remove(fingerprint);
    } catch (const KeyringUnavailable&) {
    }
    fallback_->remove(fingerprint);
}

std::shared_ptr<ClientKeyring> makeClientKeyring(std::ostream& notice) {
    const std::string path = FileKeyring::defaultPath();
    return std::make_shared<FallbackKeyring>(makeSecretServiceKeyring(), std::make_shared<FileKeyring>(path),
                                             path, &notice);
}

void MemoryKeyring::store(const std::string& fingerprint, const std::string& label, ByteView secret) {
    std::lock_guard lock(mutex_);
    // Copies the bytes, since a ByteView does not own them. An existing entry is replaced, label
    // and secret together.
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
