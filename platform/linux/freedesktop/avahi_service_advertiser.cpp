/*
 * Publishes one DNS-SD service record through the Avahi daemon and keeps it published while the
 * daemon restarts or names collide. Callers change the wanted record under the poll lock and wake
 * the poll thread; a timer callback there compares it with the published one and withdraws,
 * updates or registers. Client state changes lead to the same comparison, so a record stored while
 * the daemon is away goes out once it runs. Group state callbacks bring the outcome of a
 * registration, and a collision among them starts another one under a new name. The group belongs
 * to the client and must be freed before it.
 */
#include "platform/linux/freedesktop/avahi_service_advertiser.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

namespace quorvel {

namespace {

// How long to wait before trying the system bus again when the client could not be
// created or failed for good.
constexpr unsigned kReconnectSeconds = 3;
// Collisions among local registrations resolve at once; this only bounds a pathological loop.
constexpr int kMaxLocalCollisions = 32;
// DNS-SD instance names are one DNS label: at most 63 bytes.
constexpr std::size_t kMaxInstanceNameBytes = 63;

// `name` cut to one DNS label, never inside a UTF-8 sequence.
std::string labelSized(std::string name) {
    if (name.size() <= kMaxInstanceNameBytes) return name;
    // Byte 63 would be the first one dropped. If it continues a character, the cut moves back to
    // that character's lead byte: with a two-byte character at bytes 62 and 63, `end` goes from 63
    // to 62 and the whole character is left out.
    std::size_t end = kMaxInstanceNameBytes;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    name.resize(end);
    return name;
}

// Avahi counts a suffix up, so "Desk" gives "Desk #2" and that gives "Desk #3". The result is
// allocated by Avahi and has to go back through avahi_free; the plain suffix stands in when Avahi
// returns nothing.
std::string alternativeName(const std::string& name) {
    char* next = avahi_alternative_service_name(name.c_str());
    if (next == nullptr) return name + " #2";
    std::string result(next);
    avahi_free(next);
    return result;
}

std::string clientError(AvahiClient* client) {
    return client ? avahi_strerror(avahi_client_errno(client)) : "no client";
}

// Owns an Avahi string list for the length of a scope. An empty `txt` leaves the list null, which
// Avahi takes as no entries. Copying is off because two owners would free the same list.
struct StringList {
    AvahiStringList* list = nullptr;
    explicit StringList(const std::vector<std::pair<std::string, std::string>>& txt) {
        // avahi_string_list_add_* prepends; reverse once so the entries keep their order.
        for (const auto& [key, value] : txt)
            list = avahi_string_list_add_pair(list, key.c_str(), value.c_str());
        list = avahi_string_list_reverse(list);
    }
    ~StringList() { avahi_string_list_free(list); }
    StringList(const StringList&) = delete;
    StringList& operator=(const StringList&) = delete;
};

}  // namespace

// Static functions, because Avahi takes plain C function pointers. `self` is the advertiser that
// registered them, and the struct is its friend so that they can reach its private state.
struct AvahiCallbacks {
    static void onClientState(AvahiClient* client, AvahiClientState state, void* self);
    static void onGroupState(AvahiEntryGroup* group, AvahiEntryGroupState state, void* self);
    static void onApply(AvahiTimeout* timeout, void* self);
    static void onReconnect(AvahiTimeout* timeout, void* self);
};

// Without a poll object `poll_` stays null, and the entry points and the destructor check for that
// first. The timers are created with a null time, which leaves them unarmed until wake or
// scheduleReconnect sets one.
AvahiServiceAdvertiser::AvahiServiceAdvertiser() {
    poll_ = avahi_threaded_poll_new();
    if (poll_ == nullptr) return;
    const AvahiPoll* api = avahi_threaded_poll_get(poll_);
    applyTimeout_ = api->timeout_new(api, nullptr, &AvahiCallbacks::onApply, this);
    reconnectTimeout_ = api->timeout_new(api, nullptr, &AvahiCallbacks::onReconnect, this);
    // The poll thread is not running yet, so the client's first callbacks (made from inside
    // avahi_client_new) cannot race with anything.
    createClient();
    // A loop that does not start would never run a callback, so the object goes back to the state
    // without a poll. The client is freed first because it uses the poll.
    if (avahi_threaded_poll_start(poll_) < 0) {
        if (client_) avahi_client_free(client_);
        client_ = nullptr;
        avahi_threaded_poll_free(poll_);
        poll_ = nullptr;
    }
}

AvahiServiceAdvertiser::~AvahiServiceAdvertiser() {
    if (poll_ == nullptr) return;
    // Stopping joins the poll thread, so from here no callback runs and no lock is needed. It must
    // be called without the lock held and not from the poll thread itself. Then things go in order
    // of dependence: group, client, timers, poll.
    avahi_threaded_poll_stop(poll_);
    dropGroup();
    if (client_) avahi_client_free(client_);  // the daemon forgets the client's records
    const AvahiPoll* api = avahi_threaded_poll_get(poll_);
    if (applyTimeout_) api->timeout_free(applyTimeout_);
    if (reconnectTimeout_) api->timeout_free(reconnectTimeout_);
    avahi_threaded_poll_free(poll_);
}

void AvahiServiceAdvertiser::advertise(ServiceRecord record, ChangeHandler onChange) {
    if (poll_ == nullptr) {
        if (onChange) onChange("no Avahi poll thread; the service is not published");
        return;
    }
    avahi_threaded_poll_lock(poll_);
    // The name is cut before it is stored, so apply compares and registers the same shortened
    // form, and advertising the same long name again does not look like a new name.
    record.name = labelSized(std::move(record.name));
    wanted_ = std::move(record);
    onChange_ = std::move(onChange);
    wake();
    avahi_threaded_poll_unlock(poll_);
}

void AvahiServiceAdvertiser::withdraw() {
    if (poll_ == nullptr) return;
    avahi_threaded_poll_lock(poll_);
    // The handler is kept, so that apply can still report the withdrawal from the poll thread.
    wanted_.reset();
    wake();
    avahi_threaded_poll_unlock(poll_);
}

// Sets the apply timer to the present moment, which makes the poll thread run onApply on its next
// round. The caller holds the poll lock. Several calls before that round lead to one apply, which
// sees just the latest wanted record.
void AvahiServiceAdvertiser::wake() {
    if (applyTimeout_ == nullptr) return;
    struct timeval now;
    avahi_elapse_time(&now, 0, 0);
    avahi_threaded_poll_get(poll_)->timeout_update(applyTimeout_, &now);
}

void AvahiServiceAdvertiser::createClient() {
    int error = 0;
    // With AVAHI_CLIENT_NO_FAIL a missing daemon is no error: the client is created and waits in
    // the connecting state. A null result therefore means that the client itself could not be set
    // up, and the timer has to try again.
    AvahiClient* client = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL,
                                           &AvahiCallbacks::onClientState, this, &error);
    if (client == nullptr) {
        running_ = false;
        // Retried every few seconds, said once: a machine without a system bus would
        // otherwise fill the log with the same line.
        if (!saidUnreachable_) {
            saidUnreachable_ = true;
            report(std::string("cannot reach the system bus for Avahi (") + avahi_strerror(error) +
                   "); trying again every few seconds");
        }
        scheduleReconnect();
        return;
    }
    client_ = client;
}

void AvahiServiceAdvertiser::scheduleReconnect() {
    if (reconnectTimeout_ == nullptr) return;
    struct timeval when;
    avahi_elapse_time(&when, kReconnectSeconds * 1000, 0);
    avahi_threaded_poll_get(poll_)->timeout_update(reconnectTimeout_, &when);
}

void AvahiCallbacks::onReconnect(AvahiTimeout* timeout, void* self) {
    auto* me = static_cast<AvahiServiceAdvertiser*>(self);
    // A null time disarms the timer. This comes before createClient, which may arm it again for
    // the next try.
    avahi_threaded_poll_get(me->poll_)->timeout_update(timeout, nullptr);
    // Freeing a client also frees its groups, so `group_` has to be released and cleared first or
    // it would point to freed memory.
    me->dropGroup();
    if (me->client_) avahi_client_free(me->client_);
    me->client_ = nullptr;
    me->createClient();
}

void AvahiCallbacks::onApply(AvahiTimeout* timeout, void* self) {
    auto* me = static_cast<AvahiServiceAdvertiser*>(self);
    avahi_threaded_poll_get(me->poll_)->timeout_update(timeout, nullptr);
    me->apply();
}

void AvahiCallbacks::onClientState(AvahiClient* client, AvahiClientState state, void* self) {
    auto* me = static_cast<AvahiServiceAdvertiser*>(self);
    // The RUNNING case below may call apply and register_, which need `client_`, while
    // createClient is still waiting for avahi_client_new to return.
    me->client_ = client;  // also during avahi_client_new, before it has returned
    switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            me->running_ = true;
            me->saidUnreachable_ = false;
            me->saidNotRunning_ = false;
            // Publishes what was stored while the daemon was away. The earlier states cleared
            // `published_`, so apply cannot mistake a lost registration for a current one.
            me->apply();
            break;
        case AVAHI_CLIENT_S_REGISTERING:
        case AVAHI_CLIENT_S_COLLISION:
            // The daemon is (re)establishing its host name; records come back once it runs.
            me->running_ = false;
            if (me->group_) avahi_entry_group_reset(me->group_);
            me->published_.reset();
            break;
        case AVAHI_CLIENT_CONNECTING:
            me->running_ = false;
            me->saidUnreachable_ = false;  // the bus answers; the daemon is what is missing
            me->dropGroup();
            // Silent when there is nothing to publish. The flag is shared with apply, so the two
            // places do not both report the same absence.
            if (me->wanted_ && !me->saidNotRunning_) {
                me->saidNotRunning_ = true;
                me->report("the Avahi daemon is not running; the service is published once it starts");
            }
            break;
        case AVAHI_CLIENT_FAILURE:
            me->running_ = false;
            me->dropGroup();
            me->report("Avahi client failed (" + clientError(client) + "); trying again");
            me->scheduleReconnect();  // the client is freed there, outside its own callback
            break;
    }
}

void AvahiCallbacks::onGroupState(AvahiEntryGroup* group, AvahiEntryGroupState state, void* self) {
    auto* me = static_cast<AvahiServiceAdvertiser*>(self);
    // register_ clears `published_` before it creates or resets the group and fills it just before
    // the commit, so state changes from the setup are ignored here, as are those of a group that
    // is not the current one.
    if (group != me->group_ || !me->published_) return;
    switch (state) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
            me->report("registered as " + me->published_->name);
            break;
        case AVAHI_ENTRY_GROUP_COLLISION: {
            // Another host on the network has this name: take Avahi's alternative.
            std::string taken = me->published_->name;
            // `requestedName_` stays as it was. That is how apply later knows that the caller's
            // name has not changed and that the alternative still holds.
            me->currentName_ = alternativeName(taken);
            me->report("name collision on \"" + taken + "\", now \"" + me->currentName_ + "\"");
            me->register_();
            break;
        }
        case AVAHI_ENTRY_GROUP_FAILURE:
            me->report("registration failed: " + clientError(avahi_entry_group_get_client(group)));
            break;
        case AVAHI_ENTRY_GROUP_UNCOMMITED:
        case AVAHI_ENTRY_GROUP_REGISTERING:
            break;
    }
}

// Brings the entry group in line with `wanted_`. Runs on the poll thread, from the wake timer or
// when the daemon starts running, and does nothing if the two already agree.
void AvahiServiceAdvertiser::apply() {
    if (!wanted_) {
        if (group_ && published_) {
            // The group is emptied but not freed, so that the next registration can reuse it.
            avahi_entry_group_reset(group_);
            report("withdrawn");
        }
        published_.reset();
        return;
    }
    if (!running_ || client_ == nullptr) {
        if (!saidNotRunning_) {
            saidNotRunning_ = true;
            report("the Avahi daemon is not running; the service is published once it starts");
        }
        return;
    }
    // Only a new request resets the name in use. If "Desk" became "Desk #2", advertising "Desk"
    // again keeps "Desk #2", while "Attic" starts afresh as "Attic".
    if (wanted_->name != requestedName_) {
        requestedName_ = wanted_->name;
        currentName_ = wanted_->name;
    }
    if (group_ && published_ && published_->name == currentName_ && published_->type == wanted_->type &&
        published_->port == wanted_->port) {
        if (published_->txt == wanted_->txt) return;
        // Only the TXT record changed: update it in place, so browsers see a change and
        // not a removal followed by a new instance.
        StringList txt(wanted_->txt);
        if (avahi_entry_group_update_service_txt_strlst(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                        AvahiPublishFlags(0), currentName_.c_str(),
                                                        wanted_->type.c_str(), nullptr, txt.list) >= 0) {
            published_->txt = wanted_->txt;
            report("TXT record of " + currentName_ + " updated");
            return;
        }
    }
    // Reached when nothing is published, when name, type or port differ, or when the update in
    // place was refused.
    register_();
}

// Registers `wanted_` under `currentName_` from scratch. `published_` is empty from the first line
// until the service has been added, so each early return leaves a state in which the next apply
// tries again.
void AvahiServiceAdvertiser::register_() {
    published_.reset();
    if (!wanted_ || client_ == nullptr) return;
    if (group_ == nullptr) {
        group_ = avahi_entry_group_new(client_, &AvahiCallbacks::onGroupState, this);
        if (group_ == nullptr) {
            report("cannot create an Avahi entry group: " + clientError(client_));
            return;
        }
    } else {
        avahi_entry_group_reset(group_);
    }
    StringList txt(wanted_->txt);
    for (int attempt = 0;; ++attempt) {
        // The two null arguments after the type are domain and host: Avahi then uses its default
        // domain and this machine's own host name.
        int result = avahi_entry_group_add_service_strlst(
            group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), currentName_.c_str(),
            wanted_->type.c_str(), nullptr, nullptr, wanted_->port, txt.list);
        // Attempts 0 to 31 may each pick another name; a collision on attempt 32, the 33rd try,
        // falls through to the error below.
        if (result == AVAHI_ERR_COLLISION && attempt < kMaxLocalCollisions) {
            // Taken by another registration on this daemon.
            std::string taken = currentName_;
            currentName_ = alternativeName(taken);
            report("name collision on \"" + taken + "\", now \"" + currentName_ + "\"");
            continue;
        }
        if (result < 0) {
            report("cannot add the service \"" + currentName_ + "\": " + avahi_strerror(result));
            return;
        }
        break;
    }
    // Filled before the commit because onGroupState ignores state changes while `published_` is
    // empty. A failed commit clears it again.
    published_ = *wanted_;
    published_->name = currentName_;
    int result = avahi_entry_group_commit(group_);
    if (result < 0) {
        report(std::string("cannot commit the service: ") + avahi_strerror(result));
        published_.reset();
    }
}

void AvahiServiceAdvertiser::dropGroup() {
    if (group_) avahi_entry_group_free(group_);
    group_ = nullptr;
    published_.reset();
}

// Calls the handler with the poll lock held, so the poll thread and callers of the entry points
// wait until it returns.
void AvahiServiceAdvertiser::report(const std::string& description) {
    if (onChange_) onChange_(description);
}

}  // namespace quorvel
