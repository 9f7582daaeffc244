#pragma once

// A ServiceAdvertiser for tests: keeps every record it was asked to publish and lets a
// test announce registration changes to the last handler. Thread-safe.

#include <mutex>
#include <optional>
#include <vector>

#include "platform/service_advertiser.h"

namespace quorvel {

class RecordingServiceAdvertiser final : public ServiceAdvertiser {
public:
    void advertise(ServiceRecord record, ChangeHandler onChange) override;
    void withdraw() override;

    // Every record passed to advertise, oldest first.
    std::vector<ServiceRecord> advertised() const;
    // What is published now: the last record, or none after a withdraw.
    std::optional<ServiceRecord> current() const;
    int withdrawCount() const;
    // Calls the handler of the last advertise with `description` (on the caller's thread).
    void announce(const std::string& description);

private:
    mutable std::mutex mutex_;
    std::vector<ServiceRecord> advertised_;
    std::optional<ServiceRecord> current_;
    ChangeHandler onChange_;
    int withdrawals_ = 0;
};

}  // namespace quorvel
