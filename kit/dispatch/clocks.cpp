/*
 * Supplies the process-wide real clocks behind both interfaces. Both read the same steady clock,
 * so their values share one origin and setting the wall clock does not move them.
 */
#include "kit/dispatch/clocks.h"

#include <chrono>

namespace quorvel {
namespace {

class SystemUptime final : public Uptime {
public:
    double now() const override {
        using namespace std::chrono;
        return duration<double>(steady_clock::now().time_since_epoch()).count();
    }
};

class SystemHostClock final : public HostClock {
public:
    std::uint64_t nowMicros() const override {
        using namespace std::chrono;
        // The cast drops the fraction: 1.9999999 s reads as 1999999.
        return static_cast<std::uint64_t>(
            duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
    }
};

}  // namespace

std::shared_ptr<Uptime> Uptime::system() {
    static const auto clock = std::make_shared<SystemUptime>();
    return clock;
}

std::shared_ptr<HostClock> HostClock::system() {
    static const auto clock = std::make_shared<SystemHostClock>();
    return clock;
}

}  // namespace quorvel
