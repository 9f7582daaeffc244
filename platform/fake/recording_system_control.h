#pragma once

// SystemControl for tests: records each command in order and does nothing else.
// Thread-safe.

#include <mutex>
#include <vector>

#include "platform/system_control.h"

namespace quorvel {

class RecordingSystemControl final : public SystemControl {
public:
    enum class Call { lockScreen, sleep, wakeDisplay };

    void lockScreen() override;
    void sleep() override;
    void wakeDisplay() override;

    std::vector<Call> calls() const;

private:
    void record(Call call);

    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

}  // namespace quorvel
