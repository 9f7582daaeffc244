#include "platform/linux/freedesktop/secret_service_store.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <memory>
#include <thread>
#include <vector>

#include "platform/linux/shared/secret_schema.h"

namespace quorvel {
namespace {

const SecretSchema* schema() {
    static const SecretSchema value = SecretSchemas::strings("org.quorvel.Companion.GenericPassword",
                                                             {"service", "account", "accessGroup"});
    return &value;
}

using SecretSchemas::Attributes;
using SecretSchemas::Value;

Attributes attributesOf(const SecretStoreKey& key) {
    if (key.accessGroup) {
        return SecretSchemas::attributes({{"service", key.service.c_str()},
                                          {"account", key.account.c_str()},
                                          {"accessGroup", key.accessGroup->c_str()}});
    }
    return SecretSchemas::attributes({{"service", key.service.c_str()}, {"account", key.account.c_str()}});
}

std::int32_t statusOf(const GError* error) {
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) return SecretStore::locked;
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
    // "xdg:schema"), locked ones too. It never prompts: locked items stay locked (and
    // their secrets unloaded). Returns a status.
    std::int32_t run(SecretServiceStore& store, const SecretStoreKey& key, bool loadSecrets) {
        GError* error = nullptr;
        service_ = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
        if (!service_) return fail(store, error);
        const Attributes attributes = attributesOf(key);
        const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL |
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

    // Consumes `error`, which must not be null, and saves its text before freeing it. Static so
    // that add() can use it without a Search.
    static std::int32_t fail(SecretServiceStore& store, GError* error) {
        const std::int32_t status = statusOf(error);
        store.remember(status, error->message ? error->message : "");
        g_error_free(error);
        return status;
    }

private:
    SecretService* service_ = nullptr;
    GList* items_ = nullptr;
    // Borrowed pointers into `items_`, valid only as long as this Search lives.
    std::vector<SecretItem*> exact_;
};

struct ObjectDeleter {
    void operator()(gpointer object) const { g_object_unref(object); }
};

// The default collection when it exists and is locked.
std::unique_ptr<SecretCollection, ObjectDeleter> lockedDefaultCollection(SecretService* service) {
    std::unique_ptr<SecretCollection, ObjectDeleter> collection(secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr));
    if (collection && !secret_collection_get_locked(collection.get())) collection.reset();
    return collection;
}

// Cancels `cancellable` once `timeout` has passed, unless destroyed first.
class Deadline {
public:
    Deadline(GCancellable* cancellable, std::chrono::milliseconds timeout)
        : thread_([this, cancellable, timeout] {
              std::unique_lock lock(mutex_);
              if (!done_.wait_for(lock, timeout, [this] { return finished_; }))
                  g_cancellable_cancel(cancellable);
          }) {}
    ~Deadline() {
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        done_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    std::thread thread_;  // last: it uses the members above
};

}  // namespace

// A later error with the same status replaces the earlier text, so message() gives the most recent
// one.
void SecretServiceStore::remember(std::int32_t status, std::string text) {
    std::lock_guard lock(mutex_);
    messages_[status] = std::move(text);
}

SecretServiceStore::SecretServiceStore(std::chrono::milliseconds unlockTimeout)
    : unlockTimeout_(unlockTimeout) {}

std::optional<std::string> SecretServiceStore::message(std::int32_t status) const {
    if (status == itemNotFound) return std::string("The specified item could not be found in the keychain.");
    if (status == locked) return std::string("The keyring is locked.");
    std::lock_guard lock(mutex_);
    const auto it = messages_.find(status);
    if (it == messages_.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

std::int32_t SecretServiceStore::copyMatching(const SecretStoreKey& key, Data& out) {
    // Reading never prompts: a locked record is reported as locked, and unlock() asks.
    Search search;
    if (const auto status = search.run(*this, key, true)) return status;
    SecretItem* readable = nullptr;
    for (SecretItem* item : search.exact()) {
        if (!secret_item_get_locked(item)) {
            readable = item;
            break;
        }
    }
    if (!readable) {
        // Found only locked, or found nothing while the keyring that would hold it is
        // locked (a service may hide what a locked collection holds): not known absent.
        if (!search.exact().empty() || lockedDefaultCollection(search.service())) return locked;
        return itemNotFound;
    }
    Value value(secret_item_get_secret(readable));
    if (!value) return locked;
    out = SecretSchemas::bytes(value.get());
    return success;
}

std::int32_t SecretServiceStore::update(const SecretStoreKey& key, ByteView data) {
    Search search;
    if (const auto status = search.run(*this, key, false)) return status;
    if (search.exact().empty()) return lockedDefaultCollection(search.service()) ? locked : itemNotFound;
    if (secret_item_get_locked(search.exact().front())) return locked;
    GError* error = nullptr;
    const Value value = SecretSchemas::value(data);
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
    const Value value = SecretSchemas::value(data);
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
    // Storing into a locked collection would prompt; only unlock() asks the user.
    if (collection && secret_collection_get_locked(collection)) {
        g_object_unref(collection);
        g_object_unref(service);
        return locked;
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

std::int32_t SecretServiceStore::unlock(const SecretStoreKey& key) {
    Search search;
    if (const auto status = search.run(*this, key, false)) return status;
    GList* objects = nullptr;
    for (SecretItem* item : search.exact()) {
        if (secret_item_get_locked(item)) objects = g_list_append(objects, item);
    }
    auto collection = objects ? nullptr : lockedDefaultCollection(search.service());
    if (collection) objects = g_list_append(objects, collection.get());
    if (!objects) return success;  // nothing is locked

    GCancellable* cancellable = g_cancellable_new();
    GList* unlocked = nullptr;
    GError* error = nullptr;
    gint count = 0;
    {
        // A person answers the prompt, or nobody does (no prompter, nobody at the
        // screen): cancelling at the deadline dismisses it.
        const Deadline deadline(cancellable, unlockTimeout_);
        count = secret_service_unlock_sync(search.service(), objects, cancellable, &unlocked, &error);
    }
    g_list_free(objects);
    g_list_free_full(unlocked, g_object_unref);
    g_object_unref(cancellable);
    if (error) {
        const bool timedOut = error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED;
        if (timedOut) {
            g_error_free(error);
            return locked;
        }
        return Search::fail(*this, error);
    }
    return count > 0 ? success : locked;
}

// Deletes each exact match, duplicates included. A failure does not stop the loop; the status
// returned is that of the last deletion that failed.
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
