/*
 * Picks the one companion a typed code refers to and turns its discovery record into a name, hosts
 * and a port. One pass sorts the found companions, and the failure branches then use both lists,
 * so that an error can describe what was there.
 */
#include "tools/quorvel/code_discovery.h"

#include "tools/quorvel/client_session.h"

namespace quorvel {
namespace {

std::string displayName(const DiscoveredCompanion& d) {
    // The TXT name is preferred over the service instance name, in errors and in the result alike.
    return d.txtName.empty() ? d.name : d.txtName;
}

// "Studio (fingerprint ABCD...), Desk (fingerprint ...)".
std::string listed(const std::vector<const DiscoveredCompanion*>& companions) {
    std::string out;
    for (const auto* d : companions) {
        if (!out.empty()) out += ", ";
        out += displayName(*d) + " (fingerprint " + (d->fingerprint.empty() ? "none" : d->fingerprint) + ")";
    }
    return out;
}

}  // namespace

CodeMatch companionForFingerprint(const std::vector<DiscoveredCompanion>& found,
                                  const std::string& fingerprint) {
    // Pointers into `found`, so nothing is copied; they are used only within this call.
    std::vector<const DiscoveredCompanion*> all, matching;
    for (const auto& d : found) {
        all.push_back(&d);
        if (d.fingerprint == fingerprint) matching.push_back(&d);
    }
    if (matching.empty()) {
        if (all.empty())
            throw ClientError("no companion found on the network; check that it runs, or give --host HOST");
        throw ClientError("no companion on the network has this code (its fingerprint is " + fingerprint +
                          "); found " + listed(all) + "; check the code, or give --host HOST");
    }
    if (matching.size() > 1)
        throw ClientError("several companions have this code: " + listed(matching) +
                          "; choose one with --host HOST");
    const DiscoveredCompanion& d = *matching.front();
    CodeMatch match{displayName(d), d.addresses, d.port};
    if (!d.host.empty()) match.hosts.push_back(d.host);
    if (match.hosts.empty())
        throw ClientError(displayName(d) + " was found without an address; give --host HOST");
    return match;
}

}  // namespace quorvel
