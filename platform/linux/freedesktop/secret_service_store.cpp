#include "platform/linux/freedesktop/secret_service_store.h"

#include <libsecret/secret.h>

#include <memory>
#include <vector>

#include "platform/linux/shared/secret_schema.h"

namespace quorvel {
namespace {

const SecretSchema* schema() {
    static const SecretSchema value = SecretSchemas::strings("org.quorvel.Companion.GenericPassword",
                                                             {"service", "account", "accessGroup"});
    return &value;
}

struct HashTableDeleter {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableDeleter>;

Attributes attributesOf(const SecretStoreKey& key) {
    Attributes table(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(key.service.c_str()));
    g_hash_table_insert(table.get(), const_cast<char*>("account"), const_cast<char*>(key.account.c_str()));
    if (key.accessGroup) {
        g_hash_table_insert(table.get(), const_cast<char*>("accessGroup"),
                            const_cast<char*>(key.accessGroup->c_str()));
    }
    return table;
}

std::int32_t statusOf(const GError* error) {
    std::int32_t base = -29000;
    if (error->domain == SECRET_ERROR)
        base = -26000;
    else if (error->domain == G_DBUS_ERROR)
        base = -27000;
    else if (error->domain == G_IO_ERROR)
        base = -28000;
    return base - static_cast<std::int32_t>(error->code % 1000);
}

// Owns the items of one search and the service they came from.
class Search {
public:
    ~Search() {
        g_list_free_full(items_, g_object_unref);
        if (service_) g_object_unref(service_);
    }

    // Finds the items whose attributes are exactly `key` (plus libsecret's own
    // "xdg:schema"). Returns a status.
    std::int32_t run(SecretServiceStore& store, const SecretStoreKey& key, bool loadSecrets) {
        GError* error = nullptr;
        service_ = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
        if (!service_) return fail(store, error);
        const Attributes attributes = attributesOf(key);
        const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                                          (loadSecrets ? SECRET_SEARCH_LOAD_SECRETS : 0));
        items_ = secret_service_search_sync(service_, schema(), attributes.get(), flags, nullptr, &error);
        if (error) return fail(store, error);
        for (GList* node = items_; node; node = node->next) {
            auto* item = static_cast<SecretItem*>(node->data);
            GHashTable* found = secret_item_get_attributes(item);
            const bool extraGroup = !key.accessGroup && g_hash_table_contains(found, "accessGroup");
            g_hash_table_unref(found);
            if (!extraGroup) exact_.push_back(item);
        }
        return SecretStore::success;
    }

    SecretService* service() const { return service_; }
    const std::vector<SecretItem*>& exact() const { return exact_; }

    static std::int32_t fail(SecretServiceStore& store, GError* error) {
        const std::int32_t status = statusOf(error);
        store.remember(status, error->message ? error->message : "");
        g_error_free(error);
        return status;
    }

private:
    SecretService* service_ = nullptr;
    GList* items_ = nullptr;
    std::vector<SecretItem*> exact_;
};

struct ValueDeleter {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using Value = std::unique_ptr<SecretValue, ValueDeleter>;

Value valueOf(ByteView data) {
    return Value(secret_value_new(reinterpret_cast<const gchar*>(data.data()),
                                  static_cast<gssize>(data.size()), "application/octet-stream"));
}

}  // namespace

void SecretServiceStore::remember(std::int32_t status, std::string text) {
    std::lock_guard lock(mutex_);
    messages_[status] = std::move(text);
}

std::optional<std::string> SecretServiceStore::message(std::int32_t status) const {
    if (status == itemNotFound) return std::string("The specified item could not be found in the keychain.");
    std::lock_guard lock(mutex_);
    const auto it = messages_.find(status);
    if (it == messages_.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

std::int32_t SecretServiceStore::copyMatching(const SecretStoreKey& key, Data& out) {
    Search search;
    if (const auto status = search.run(*this, key, true)) return status;
    if (search.exact().empty()) return itemNotFound;
    Value value(secret_item_get_secret(search.exact().front()));
    if (!value) return itemNotFound;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    out.assign(reinterpret_cast<const std::uint8_t*>(bytes),
               reinterpret_cast<const std::uint8_t*>(bytes) + length);
    return success;
}

std::int32_t SecretServiceStore::update(const SecretStoreKey& key, ByteView data) {
    Search search;
    if (const auto status = search.run(*this, key, false)) return status;
    if (search.exact().empty()) return itemNotFound;
    GError* error = nullptr;
    const Value value = valueOf(data);
    if (!secret_item_set_secret_sync(search.exact().front(), value.get(), nullptr, &error)) {
        return Search::fail(*this, error);
    }
    // Exactly one record per key: anything beyond the first is a stale duplicate.
    for (std::size_t i = 1; i < search.exact().size(); ++i) {
        secret_item_delete_sync(search.exact()[i], nullptr, nullptr);
    }
    return success;
}

std::int32_t SecretServiceStore::add(const SecretStoreKey& key, ByteView data) {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!service) return Search::fail(*this, error);
    const Attributes attributes = attributesOf(key);
    const Value value = valueOf(data);
    const std::string label = key.service + " (" + key.account + ")";
    // A new item, never a replacement: the Secret Service replaces any item whose
    // attributes include the new ones, so storing the key without an access group
    // would overwrite the record of the same service and account that has one.
    SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                    SECRET_COLLECTION_NONE, nullptr, &error);
    if (error) {
        g_object_unref(service);
        return Search::fail(*this, error);
    }
    gboolean stored = FALSE;
    if (collection) {
        SecretItem* item = secret_item_create_sync(collection, schema(), attributes.get(), label.c_str(),
                                                   value.get(), SECRET_ITEM_CREATE_NONE, nullptr, &error);
        stored = item != nullptr;
        if (item) g_object_unref(item);
        g_object_unref(collection);
    } else {
        // No default collection yet: storing creates it, and an empty collection
        // has nothing to replace.
        stored = secret_service_store_sync(service, schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                           label.c_str(), value.get(), nullptr, &error);
    }
    g_object_unref(service);
    if (!stored) return Search::fail(*this, error);
    return success;
}

std::int32_t SecretServiceStore::remove(const SecretStoreKey& key) {
    Search search;
    if (const auto status = search.run(*this, key, false)) return status;
    if (search.exact().empty()) return itemNotFound;
    std::int32_t result = success;
    for (SecretItem* item : search.exact()) {
        GError* error = nullptr;
        if (!secret_item_delete_sync(item, nullptr, &error)) result = Search::fail(*this, error);
    }
    return result;
}

}  // namespace quorvel
