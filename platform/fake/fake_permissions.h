#pragma once

// Permissions whose answers tests set, with a record of the calls. Thread-safe.

#include <mutex>
#include <string>
#include <vector>

#include "platform/permissions.h"

namespace quorvel {

class FakePermissions final : public Permissions {
public:
    bool hasScreenRecording() override;
    bool hasAccessibility() override;
    bool requestScreenRecording() override;
    bool requestAccessibility() override;
    std::optional<std::string> openScreenRecordingSettings() override;
    std::optional<std::string> openAccessibilitySettings() override;
    void setChangeHandler(std::function<void()> handler) override;

    // Test controls.
    void setScreenRecording(bool granted);
    void setAccessibility(bool granted);
    // Calls the change handler, as a desktop's prompt answered later does.
    void announceChange();
    // What the open...Settings calls give back (none = something was opened).
    void setSettingsExplanation(std::optional<std::string> text);
    // "hasScreenRecording", "hasAccessibility", "requestScreenRecording", ...
    std::vector<std::string> calls() const;
    void clearCalls();

private:
    mutable std::mutex mutex_;
    bool screen_ = false;
    bool accessibility_ = false;
    std::optional<std::string> explanation_;
    std::vector<std::string> calls_;
    std::function<void()> changed_;
};

}  // namespace quorvel
