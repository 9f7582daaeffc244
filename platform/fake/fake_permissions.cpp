/*
 * Answers permission queries from two flags a test sets, and logs each query, request and settings
 * call by name in one ordered list. One mutex guards the flags, the log, the explanation and the
 * change handler. Setting a flag notifies nobody, so a test that plays a late grant sets the flag
 * first and then calls announceChange().
 */
#include "platform/fake/fake_permissions.h"

namespace quorvel {

bool FakePermissions::hasScreenRecording() {
    std::lock_guard lock(mutex_);
    calls_.push_back("hasScreenRecording");
    return screen_;
}

bool FakePermissions::hasAccessibility() {
    std::lock_guard lock(mutex_);
    calls_.push_back("hasAccessibility");
    return accessibility_;
}

// A request grants nothing: it returns the same flag as hasScreenRecording(), and only the logged
// name differs.
bool FakePermissions::requestScreenRecording() {
    std::lock_guard lock(mutex_);
    calls_.push_back("requestScreenRecording");
    return screen_;
}

bool FakePermissions::requestAccessibility() {
    std::lock_guard lock(mutex_);
    calls_.push_back("requestAccessibility");
    return accessibility_;
}

std::optional<std::string> FakePermissions::openScreenRecordingSettings() {
    std::lock_guard lock(mutex_);
    calls_.push_back("openScreenRecordingSettings");
    return explanation_;
}

std::optional<std::string> FakePermissions::openAccessibilitySettings() {
    std::lock_guard lock(mutex_);
    calls_.push_back("openAccessibilitySettings");
    return explanation_;
}

void FakePermissions::setScreenRecording(bool granted) {
    std::lock_guard lock(mutex_);
    screen_ = granted;
}

void FakePermissions::setAccessibility(bool granted) {
    std::lock_guard lock(mutex_);
    accessibility_ = granted;
}

void FakePermissions::setSettingsExplanation(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    explanation_ = std::move(text);
}

std::vector<std::string> FakePermissions::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

void FakePermissions::clearCalls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

void FakePermissions::setChangeHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    changed_ = std::move(handler);
}

void FakePermissions::announceChange() {
    std::function<void()> changed;
    {
        // The handler is copied under the lock but runs after its release, because it may well
        // call hasScreenRecording(), which takes the same non-recursive mutex.
        std::lock_guard lock(mutex_);
        changed = changed_;
    }
    if (changed) changed();
}

}  // namespace quorvel
