#pragma once

// A screen list that tests set, with a way to announce a configuration change.
// Thread-safe.

#include <mutex>

#include "platform/display_list.h"

namespace quorvel {

class FakeDisplayList final : public DisplayList {
public:
    std::vector<ScreenEntry> screens() override;
    std::uint32_t mainDisplayID() override;
    void setChangeHandler(std::function<void()> handler) override;

    // Test controls.
    void setScreens(std::vector<ScreenEntry> screens, std::uint32_t mainID);
    // Calls the change handler on the calling thread, as the system would on its own.
    void announceChange();

private:
    mutable std::mutex mutex_;
    std::vector<ScreenEntry> screens_;
    std::uint32_t main_ = 0;
    std::function<void()> handler_;
};

}  // namespace quorvel
