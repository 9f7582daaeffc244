#pragma once

// A stand-in for a desktop service: a well-known name on the test's private session bus
// whose objects are served from a thread of its own while this lives. The vtables'
// callbacks run on that thread with `userdata`; the owner declares its stand-in after
// every field those callbacks touch, so the thread starts last and is joined first.
// Header only: just the integration tests that link sd-bus include it.

#include <systemd/sd-bus.h>

#include <atomic>
#include <initializer_list>
#include <thread>
#include <vector>

namespace quorvel::test {

class SessionBusStandIn {
public:
    struct Object {
        const char* path;
        const char* interface;
        const sd_bus_vtable* vtable;
    };

    // Serves `objects` under `name`; ready() is false when the bus, an object or the
    // name could not be had, and then nothing is served.
    SessionBusStandIn(const char* name, std::initializer_list<Object> objects, void* userdata) {
        if (sd_bus_open_user(&bus_) < 0) return;
        for (const Object& object : objects) {
            sd_bus_slot* slot = nullptr;
            if (sd_bus_add_object_vtable(bus_, &slot, object.path, object.interface, object.vtable,
                                         userdata) < 0)
                return;
            slots_.push_back(slot);
        }
        if (sd_bus_request_name(bus_, name, 0) < 0) return;
        ready_ = true;
        thread_ = std::thread([this] {
            while (!stop_) {
                int r = sd_bus_process(bus_, nullptr);
                if (r < 0) break;
                if (r == 0) sd_bus_wait(bus_, 50'000);
            }
        });
    }
    ~SessionBusStandIn() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (sd_bus_slot* slot : slots_) sd_bus_slot_unref(slot);
        if (bus_) sd_bus_flush_close_unref(bus_);
    }
    SessionBusStandIn(const SessionBusStandIn&) = delete;
    SessionBusStandIn& operator=(const SessionBusStandIn&) = delete;

    bool ready() const { return ready_; }

private:
    sd_bus* bus_ = nullptr;
    std::vector<sd_bus_slot*> slots_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    bool ready_ = false;
};

}  // namespace quorvel::test
