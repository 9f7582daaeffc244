#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace quorvel {

// System uptime in seconds (monotonic). Input pacing and quality decisions use it.
class Uptime {
public:
    virtual ~Uptime() = default;
    virtual double now() const = 0;
    static std::shared_ptr<Uptime> system();
};

// Host clock in microseconds (monotonic). Video timestamps use it.
class HostClock {
public:
    virtual ~HostClock() = default;
    virtual std::uint64_t nowMicros() const = 0;
    static std::shared_ptr<HostClock> system();
};

// Clocks that move only when told, for tests. Safe to read from any thread.
class ManualUptime final : public Uptime {
public:
    explicit ManualUptime(double start = 1000.0) : seconds_(start) {}
    double now() const override { return seconds_.load(); }
    void set(double seconds) { seconds_.store(seconds); }
    void advance(double seconds) { seconds_.store(seconds_.load() + seconds); }

private:
    std::atomic<double> seconds_;
};

class ManualHostClock final : public HostClock {
public:
    explicit ManualHostClock(std::uint64_t start = 1'000'000) : micros_(start) {}
    std::uint64_t nowMicros() const override { return micros_.load(); }
    void set(std::uint64_t micros) { micros_.store(micros); }
    void advance(std::uint64_t micros) { micros_.fetch_add(micros); }

private:
    std::atomic<std::uint64_t> micros_;
};

}  // namespace quorvel
