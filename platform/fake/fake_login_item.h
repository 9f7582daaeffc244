#pragma once

// A login item in memory, for tests: it can be told to fail registrations and counts
// the calls. Thread-safe.

#include <mutex>

#include "platform/login_item.h"

namespace quorvel {

class FakeLoginItem final : public LoginItem {
public:
    bool isEnabled() override;
    bool registerItem() override;
    bool unregisterItem() override;

    // Test controls.
    void setEnabled(bool enabled);
    void setFailing(bool failing);  // register and unregister fail and change nothing
    int registerCalls() const;
    int unregisterCalls() const;

private:
    mutable std::mutex mutex_;
    bool enabled_ = false;
    bool failing_ = false;
    int registers_ = 0;
    int unregisters_ = 0;
};

}  // namespace quorvel
