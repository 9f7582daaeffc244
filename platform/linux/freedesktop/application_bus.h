#pragma once

// The freedesktop single-instance convention on the session bus: the running companion
// owns its application id as a bus name and serves org.freedesktop.Application at the
// id's object path; a second launch calls Activate there (the running one shows its
// panel) and steps aside.
//
// The owner serves from a thread of its own; onActivate runs on that thread and must
// only hand the work on (to the Qt main thread). Nothing outside the bus is read from a
// call: the platform data of Activate is ignored.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace quorvel {

class ApplicationBus {
public:
    // "org.quorvel.Companion" -> "/org/quorvel/Companion".
    static std::string objectPath(const std::string& id);

    // Owns `id` on the session bus and serves Activate; null when there is no session
    // bus or another process owns the name.
    static std::unique_ptr<ApplicationBus> claim(const std::string& id, std::function<void()> onActivate);
    // Asks the owner of `id` to show itself; false when none answered within two seconds.
    static bool activate(const std::string& id);

    ~ApplicationBus();
    ApplicationBus(const ApplicationBus&) = delete;
    ApplicationBus& operator=(const ApplicationBus&) = delete;

    // Called by the bus's method table on the serving thread.
    void activated() const;

private:
    struct Handles;
    ApplicationBus(std::unique_ptr<Handles> handles, std::function<void()> onActivate);
    void serve();

    std::unique_ptr<Handles> handles_;
    std::function<void()> onActivate_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace quorvel
