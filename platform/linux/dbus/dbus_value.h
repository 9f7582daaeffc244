#pragma once

// A D-Bus value read whole from an sd-bus message, for the portal's results
// dictionaries (a{sv} holding streams, tokens and numbers) whose shape depends on the
// portal version: callers look up what they need and ignore the rest.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct sd_bus_message;

namespace quorvel::dbus {

struct Value {
    enum class Kind { none, string, unsignedInt, signedInt, boolean, real, array, structure, dict };
    Kind kind = Kind::none;
    std::string text;                                    // string, object path, signature
    std::uint64_t u = 0;                                 // unsigned (y q u t)
    std::int64_t i = 0;                                  // signed (n i x) and unix fds (h, not owned)
    bool b = false;                                      // boolean
    double d = 0;                                        // double
    std::vector<Value> items;                            // array, structure
    std::vector<std::pair<std::string, Value>> entries;  // dict with string keys (a{s*})

    // The entry of a dictionary with this key; null when absent or not a dictionary.
    const Value* find(const std::string& key) const;
    std::optional<std::uint32_t> asUInt32() const;
    std::optional<std::int32_t> asInt32() const;
    std::optional<std::string> asString() const;
};

// Reads the next complete value of the message (a variant is read through); false when
// the message holds nothing more or is malformed.
bool read(sd_bus_message* message, Value& out);

}  // namespace quorvel::dbus
