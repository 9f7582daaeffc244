/*
 * Collects companions on the local network by driving Avahi's callbacks from one loop with a
 * deadline. discoverCompanions starts a service browser; onBrowse starts a resolver for each
 * announcement, and onResolved merges the answer into the shared Browse record. The callbacks run
 * inside avahi_simple_poll_iterate on the calling thread, so that record needs no lock. Errors in
 * a callback are stored there and thrown only after the Avahi objects have been freed.
 */
#include "tools/quorvel/discovery.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>

#include <algorithm>

#include "kit/wire/quorvel_protocol.h"

namespace quorvel {
namespace {

// State of one discoverCompanions call, passed to the callbacks as userdata. It lives on that
// function's stack, so the client and its resolvers must be freed before the function returns.
struct Browse {
    AvahiSimplePoll* poll = nullptr;
    AvahiClient* client = nullptr;
    std::vector<DiscoveredCompanion> found;
    int pendingResolves = 0;
    std::optional<std::string> failure;
};

// Returns the value of a TXT entry, or an empty string when the key is absent or has no value. The
// list keeps ownership of the item, but the key and value are copies that must be released with
// avahi_free.
std::string txtValue(AvahiStringList* txt, std::string_view key) {
    AvahiStringList* item = avahi_string_list_find(txt, std::string(key).c_str());
    if (!item) return {};
    char* k = nullptr;
    char* v = nullptr;
    size_t size = 0;
    std::string out;
    // The size is passed along because a TXT value may contain zero bytes.
    if (avahi_string_list_get_pair(item, &k, &v, &size) == 0 && v) out.assign(v, size);
    avahi_free(k);
    avahi_free(v);
    return out;
}

void onResolved(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                const char* name, const char*, const char*, const char* hostName, const AvahiAddress* address,
                uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags, void* userdata) {
    auto* browse = static_cast<Browse*>(userdata);
    --browse->pendingResolves;
    if (event == AVAHI_RESOLVER_FOUND && name) {
        char text[AVAHI_ADDRESS_STR_MAX] = {};
        avahi_address_snprint(text, sizeof text, address);
        // The same instance is resolved once per interface and protocol, and the name ties the
        // answers together. The first answer sets host, port and TXT fields; later ones only add
        // addresses, so a companion seen on two networks becomes one entry with two addresses.
        auto it = std::find_if(browse->found.begin(), browse->found.end(),
                               [&](const DiscoveredCompanion& c) { return c.name == name; });
        if (it == browse->found.end()) {
            DiscoveredCompanion c;
            c.name = name;
            c.host = hostName ? hostName : "";
            c.port = port;
            c.fingerprint = txtValue(txt, QuorvelProtocol::TXTKey::fingerprint);
            c.txtName = txtValue(txt, QuorvelProtocol::TXTKey::name);
            browse->found.push_back(std::move(c));
            it = browse->found.end() - 1;
        }
        if (text[0] && std::find(it->addresses.begin(), it->addresses.end(), text) == it->addresses.end())
            it->addresses.push_back(text);
    }
    // Each resolver is used for a single answer and freed here, whether it succeeded or failed.
    avahi_service_resolver_free(resolver);
}

void onBrowse(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
              const char* name, const char* type, const char* domain, AvahiLookupResultFlags,
              void* userdata) {
    auto* browse = static_cast<Browse*>(userdata);
    if (event == AVAHI_BROWSER_FAILURE) {
        // No exception is thrown from inside a C callback; the loop in discoverCompanions sees the
        // failure and stops.
        browse->failure = avahi_strerror(avahi_client_errno(browse->client));
        return;
    }
    // Removals and the browser's progress events are ignored, so a companion that leaves during
    // the browse stays in the result.
    if (event != AVAHI_BROWSER_NEW) return;
    // The announcement's own interface and protocol are passed on, while the unspecified address
    // protocol allows either IPv4 or IPv6 answers.
    if (avahi_service_resolver_new(browse->client, interface, protocol, name, type, domain,
                                   AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0), onResolved, browse))
        ++browse->pendingResolves;
}

}  // namespace

std::vector<DiscoveredCompanion> discoverCompanions(std::chrono::milliseconds duration) {
    Browse browse;
    browse.poll = avahi_simple_poll_new();
    if (!browse.poll) throw DiscoveryError("cannot start browsing the network");
    int error = 0;
    browse.client =
        avahi_client_new(avahi_simple_poll_get(browse.poll), AvahiClientFlags(0), nullptr, nullptr, &error);
    if (!browse.client) {
        avahi_simple_poll_free(browse.poll);
        throw DiscoveryError(std::string("cannot browse the network: ") + avahi_strerror(error) +
                             " (is avahi-daemon running?)");
    }
    const std::string type(QuorvelProtocol::serviceType);
    AvahiServiceBrowser* browser =
        avahi_service_browser_new(browse.client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.c_str(), nullptr,
                                  AvahiLookupFlags(0), onBrowse, &browse);
    if (!browser) browse.failure = avahi_strerror(avahi_client_errno(browse.client));
    const auto deadline = std::chrono::steady_clock::now() + duration;
    while (!browse.failure) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        // Each wait is capped at 100 ms and at the time left: with no events, a duration of 250 ms
        // is waited out as about 100, 100 and 50.
        if (avahi_simple_poll_iterate(browse.poll, int(std::min<long long>(left.count(), 100))) != 0) break;
    }
    // Order matters: the browser belongs to the client and the client uses the poll. Freeing the
    // client also frees resolvers that have not answered, so none can call back into the record
    // afterwards.
    if (browser) avahi_service_browser_free(browser);
    avahi_client_free(browse.client);
    avahi_simple_poll_free(browse.poll);
    if (browse.failure) throw DiscoveryError("browsing the network failed: " + *browse.failure);
    // Answers arrive in no fixed order; sorting makes the list repeatable.
    std::sort(browse.found.begin(), browse.found.end(),
              [](const DiscoveredCompanion& a, const DiscoveredCompanion& b) { return a.name < b.name; });
    return browse.found;
}

}  // namespace quorvel
