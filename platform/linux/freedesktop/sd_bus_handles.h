#pragma once

// Owning handles for sd-bus objects, so every early return releases what it holds.

#include <systemd/sd-bus.h>

#include "platform/linux/c_handle.h"

namespace quorvel::sdbus {

using Bus = CHandle<sd_bus, sd_bus_flush_close_unref>;
using Message = CHandle<sd_bus_message, sd_bus_message_unref>;

// A call's error, freed when it goes (an sd_bus_error lives by value, not behind a pointer).
struct Error {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    Error() = default;
    Error(const Error&) = delete;
    Error& operator=(const Error&) = delete;
    ~Error() { sd_bus_error_free(&error); }
};

}  // namespace quorvel::sdbus
