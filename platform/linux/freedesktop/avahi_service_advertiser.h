#pragma once

// ServiceAdvertiser over avahi-client, on a poll thread of its own (AvahiThreadedPoll).
//
// The client is created in no-fail mode: when avahi-daemon is not running (or goes away)
// the advertiser reports it, keeps the wanted record, and publishes it as soon as the
// daemon appears again. When the system bus itself cannot be reached the client is
// re-created every few seconds. A name collision on the network picks Avahi's
// alternative name ("Name #2") and registers again; a later `advertise` with the same
// instance name keeps the alternative, so a re-advertisement does not collide anew.
//
// Threads: `advertise` and `withdraw` may be called from any thread except the change
// handler's; they only store the wanted record and wake the poll thread, which does the
// work and calls the handler. Every field below is touched only with the poll's lock held
// (on the poll thread, or by the two entry points around their hand-over).

#include <memory>
#include <optional>
#include <string>

#include "platform/service_advertiser.h"

struct AvahiClient;
struct AvahiEntryGroup;
struct AvahiThreadedPoll;
struct AvahiTimeout;

namespace quorvel {

class AvahiServiceAdvertiser final : public ServiceAdvertiser {
public:
    AvahiServiceAdvertiser();
    ~AvahiServiceAdvertiser() override;
    AvahiServiceAdvertiser(const AvahiServiceAdvertiser&) = delete;
    AvahiServiceAdvertiser& operator=(const AvahiServiceAdvertiser&) = delete;

    void advertise(ServiceRecord record, ChangeHandler onChange) override;
    void withdraw() override;

private:
    friend struct AvahiCallbacks;  // the C callbacks of the poll thread

    void createClient();
    void scheduleReconnect();
    void wake();
    void apply();
    void register_();
    void dropGroup();
    void report(const std::string& description);

    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    AvahiEntryGroup* group_ = nullptr;
    AvahiTimeout* applyTimeout_ = nullptr;
    AvahiTimeout* reconnectTimeout_ = nullptr;
    bool running_ = false;  // the client is connected to a running daemon

    std::optional<ServiceRecord> wanted_;     // what should be published
    std::optional<ServiceRecord> published_;  // what the entry group holds (name may be the alternative)
    std::string requestedName_;               // the instance name last asked for
    std::string currentName_;                 // that name, or the alternative a collision chose
    ChangeHandler onChange_;
    bool saidNotRunning_ = false;   // "not running" is reported once per absence
    bool saidUnreachable_ = false;  // so is a system bus that cannot be reached
};

}  // namespace quorvel
