/*
 * Each command becomes a Call value that record() appends to a mutex-guarded list; calls() returns
 * a copy, so later commands do not change it.
 */
#include "platform/fake/recording_system_control.h"

namespace quorvel {

void RecordingSystemControl::lockScreen() {
    record(Call::lockScreen);
}
void RecordingSystemControl::sleep() {
    record(Call::sleep);
}
void RecordingSystemControl::wakeDisplay() {
    record(Call::wakeDisplay);
}

void RecordingSystemControl::record(Call call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
}

std::vector<RecordingSystemControl::Call> RecordingSystemControl::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

}  // namespace quorvel
