#pragma once

// DNS-SD advertisement of the companion's service on the local network.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel {

struct ServiceRecord {
    std::string name;  // instance name
    std::string type;  // "_quorvel._tcp"
    std::uint16_t port = 0;
    std::vector<std::pair<std::string, std::string>> txt;  // in this order, nothing else
    bool operator==(const ServiceRecord&) const = default;
};

class ServiceAdvertiser {
public:
    // Called on the advertiser's own thread with a readable description of each change
    // of the registration ("registered as NAME", "name collision, now NAME2", "daemon not
    // running", ...). It must not call back into the advertiser.
    using ChangeHandler = std::function<void(const std::string& description)>;

    virtual ~ServiceAdvertiser() = default;

    // Publishes `record`, replacing whatever was published before. When the name is
    // taken on the network the advertiser picks an alternative and publishes that; when
    // the responder is not running it publishes once it appears. Never throws.
    virtual void advertise(ServiceRecord record, ChangeHandler onChange) = 0;
    // Withdraws the record; nothing is published afterwards until `advertise`.
    virtual void withdraw() = 0;
};

}  // namespace quorvel
