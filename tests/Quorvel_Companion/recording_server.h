/*
 * Implements ServerControl without a real server: calls from the model are appended to one list,
 * and the values it asks for are whatever the test set beforehand. One mutex guards the list, the
 * addresses, the wake targets and the query counter, so model and test may run on different
 * threads. Statuses go the other way, through the handler given at construction, which is called
 * outside the mutex and may therefore call back into this object.
 */
#pragma once

// A stand-in server for the model's tests: it records what the model hands it and lets
// a test report a status.

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Quorvel_Companion/input/input_injector.h"
#include "Quorvel_Companion/server/server_control.h"

namespace quorvel::test {

class RecordingServer final : public ServerControl {
public:
    // Members a call has no argument for keep their default, so a "reset" has an empty name and an
    // "update" an empty secret.
    struct Call {
        std::string what;  // "start", "reset", "update"
        Data secret;
        std::string name;
        MacStatus status;
    };

    explicit RecordingServer(StatusHandler onStatus, std::shared_ptr<InputInjector> injector = nullptr)
        : onStatus_(std::move(onStatus)), injector_(std::move(injector)) {}

    void start(Data secret, std::string name) override {
        record({"start", std::move(secret), std::move(name), {}});
    }
    void reset(Data secret) override { record({"reset", std::move(secret), {}, {}}); }
    void update(MacStatus status) override { record({"update", {}, {}, std::move(status)}); }
    std::vector<std::string> localAddresses() const override {
        std::lock_guard lock(mutex_);
        ++addressQueries_;
        return addresses_;
    }
    std::vector<WakeTarget> wakeTargets() const override {
        std::lock_guard lock(mutex_);
        return wakeTargets_;
    }
    std::shared_ptr<InputInjector> injector() const override { return injector_; }

    // Test controls.
    void report(ServerStatus status) { onStatus_(std::move(status)); }
    // Reports from another thread, as the server's queue would, and waits for it.
    void reportFromOtherThread(ServerStatus status) {
        // join() keeps status alive for the reference capture. A handler that waits for the
        // calling thread would deadlock here.
        std::thread([&] { onStatus_(status); }).join();
    }
    void setAddresses(std::vector<std::string> addresses) {
        std::lock_guard lock(mutex_);
        addresses_ = std::move(addresses);
    }
    void setWakeTargets(std::vector<WakeTarget> targets) {
        std::lock_guard lock(mutex_);
        wakeTargets_ = std::move(targets);
    }
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<Call> callsOf(const std::string& what) const {
        std::vector<Call> found;
        // calls() locks and returns a copy, so the loop runs unlocked. Locking here as well would
        // deadlock, because std::mutex is not recursive.
        for (auto& call : calls()) {
            if (call.what == what) found.push_back(call);
        }
        return found;
    }
    MacStatus lastUpdate() const {
        auto updates = callsOf("update");
        // A default MacStatus also means that no update came; callsOf("update") tells the two
        // apart.
        return updates.empty() ? MacStatus{} : updates.back().status;
    }
    void clearCalls() {
        // Only the calls go; the address query count keeps running.
        std::lock_guard lock(mutex_);
        calls_.clear();
    }
    int addressQueries() const {
        std::lock_guard lock(mutex_);
        return addressQueries_;
    }

private:
    void record(Call call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }

    StatusHandler onStatus_;
    std::shared_ptr<InputInjector> injector_;
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::vector<std::string> addresses_;
    std::vector<WakeTarget> wakeTargets_;
    mutable int addressQueries_ = 0;
};

}  // namespace quorvel::test
