#pragma once

// Owning handles for sd-bus objects, so every early return releases what it holds.
// sd-bus hands new objects out through pointer arguments: fill a raw pointer, then
// give it to a handle at once (`sd_bus_message* raw = nullptr; ...; Message m(raw);`).

#include <systemd/sd-bus.h>

#include <string>

#include "platform/linux/c_handle.h"

namespace quorvel::sdbus {

using Bus = CHandle<sd_bus, sd_bus_flush_close_unref>;
using Message = CHandle<sd_bus_message, sd_bus_message_unref>;
// A signal match or other registration: unreferencing it removes the registration.
using Slot = CHandle<sd_bus_slot, sd_bus_slot_unref>;

// A call's error, freed when it goes (an sd_bus_error lives by value, not behind a pointer).
struct Error {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    Error() = default;
    Error(const Error&) = delete;
    Error& operator=(const Error&) = delete;
    ~Error() { sd_bus_error_free(&error); }

    // The error's message for a log line, else its name; "unknown error" when unset.
    std::string text() const {
        return error.message ? error.message : error.name ? error.name : "unknown error";
    }
};

}  // namespace quorvel::sdbus
