#pragma once

// Owning handles for sd-bus objects, so every early return releases what it holds.

#include <systemd/sd-bus.h>

namespace quorvel::sdbus {

struct Bus {
    sd_bus* bus = nullptr;
    Bus() = default;
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;
    ~Bus() {
        if (bus) sd_bus_flush_close_unref(bus);
    }
};

struct Error {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    Error() = default;
    Error(const Error&) = delete;
    Error& operator=(const Error&) = delete;
    ~Error() { sd_bus_error_free(&error); }
};

struct Message {
    sd_bus_message* message = nullptr;
    Message() = default;
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    ~Message() {
        if (message) sd_bus_message_unref(message);
    }
};

}  // namespace quorvel::sdbus
