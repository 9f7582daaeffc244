#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/user_defaults.h"

namespace quorvel {

// Writes user defaults off the caller's queue. A store may sync its file to disk on
// every write, which can take long behind a large file's sync; the server's queue,
// which also carries video and input, must not wait for that.
//
// Each key keeps only its newest value until it is written. Writes run on the
// platform's task pool one at a time, each taking every value waiting at its start, so
// two quick writes of one key end with the second in the store whatever order the
// tasks run in. The pool lets its tasks finish at the end of the process, so a value
// handed over just before the program quits is written too. Thread-safe.
class SettingsWriter : public std::enable_shared_from_this<SettingsWriter> {
public:
    static std::shared_ptr<SettingsWriter> create(std::shared_ptr<UserDefaults> defaults);

    // Returns at once; the value is written later. Does nothing without a store.
    void setUInt32(const std::string& key, std::uint32_t value);

    // Waits until every value handed over before the call is in the store.
    void flush();

private:
    explicit SettingsWriter(std::shared_ptr<UserDefaults> defaults) : defaults_(std::move(defaults)) {}
    void writeWaiting();

    const std::shared_ptr<UserDefaults> defaults_;
    std::mutex writing_;  // held for a whole write, so writes never overlap
    std::mutex mutex_;    // guards waiting_ only; never held while writing_ is taken
    std::map<std::string, std::uint32_t> waiting_;
};

}  // namespace quorvel
