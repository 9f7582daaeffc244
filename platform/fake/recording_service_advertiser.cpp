/*
 * Each advertise() adds to a history that is never trimmed, and replaces both the current record
 * and the handler. withdraw() empties only the current record, so announce() still reaches the
 * last handler afterwards.
 */
#include "platform/fake/recording_service_advertiser.h"

namespace quorvel {

void RecordingServiceAdvertiser::advertise(ServiceRecord record, ChangeHandler onChange) {
    std::lock_guard lock(mutex_);
    // Copied before the next line moves from it; the other order would store a moved-from record.
    advertised_.push_back(record);
    current_ = std::move(record);
    onChange_ = std::move(onChange);
}

void RecordingServiceAdvertiser::withdraw() {
    std::lock_guard lock(mutex_);
    current_.reset();
    ++withdrawals_;
}

std::vector<ServiceRecord> RecordingServiceAdvertiser::advertised() const {
    std::lock_guard lock(mutex_);
    return advertised_;
}

std::optional<ServiceRecord> RecordingServiceAdvertiser::current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

int RecordingServiceAdvertiser::withdrawCount() const {
    std::lock_guard lock(mutex_);
    return withdrawals_;
}

void RecordingServiceAdvertiser::announce(const std::string& description) {
    ChangeHandler handler;
    {
        std::lock_guard lock(mutex_);
        handler = onChange_;
    }
    if (handler) handler(description);
}

}  // namespace quorvel
