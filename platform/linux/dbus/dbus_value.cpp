#include "platform/linux/dbus/dbus_value.h"

#include <systemd/sd-bus.h>

namespace quorvel::dbus {

const Value* Value::find(const std::string& key) const {
    if (kind != Kind::dict) return nullptr;
    for (const auto& [k, v] : entries)
        if (k == key) return &v;
    return nullptr;
}

std::optional<std::uint32_t> Value::asUInt32() const {
    if (kind == Kind::unsignedInt && u <= 0xFFFFFFFFu) return std::uint32_t(u);
    if (kind == Kind::signedInt && i >= 0 && i <= 0xFFFFFFFF) return std::uint32_t(i);
    return std::nullopt;
}

std::optional<std::int32_t> Value::asInt32() const {
    if (kind == Kind::signedInt && i >= INT32_MIN && i <= INT32_MAX) return std::int32_t(i);
    if (kind == Kind::unsignedInt && u <= INT32_MAX) return std::int32_t(u);
    return std::nullopt;
}

std::optional<std::string> Value::asString() const {
    if (kind == Kind::string) return text;
    return std::nullopt;
}

namespace {

constexpr int kMaxDepth = 16;

bool readAt(sd_bus_message* m, Value& out, int depth);

bool readContainer(sd_bus_message* m, char type, const char* contents, Value& out, int depth) {
    if (sd_bus_message_enter_container(m, type, contents) <= 0) return false;
    if (type == SD_BUS_TYPE_VARIANT) {
        const bool ok = readAt(m, out, depth + 1);
        return sd_bus_message_exit_container(m) >= 0 && ok;
    }
    const bool dict = type == SD_BUS_TYPE_ARRAY && contents && contents[0] == '{' && contents[1] == 's';
    out.kind = dict                        ? Value::Kind::dict
               : type == SD_BUS_TYPE_ARRAY ? Value::Kind::array
                                           : Value::Kind::structure;
    for (;;) {
        char t = 0;
        const char* c = nullptr;
        const int r = sd_bus_message_peek_type(m, &t, &c);
        if (r < 0) return false;
        if (r == 0) break;
        if (dict) {
            if (sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, c) <= 0) return false;
            const char* key = nullptr;
            if (sd_bus_message_read_basic(m, SD_BUS_TYPE_STRING, &key) <= 0) return false;
            Value v;
            if (!readAt(m, v, depth + 1)) return false;
            out.entries.emplace_back(key ? key : "", std::move(v));
            if (sd_bus_message_exit_container(m) < 0) return false;
        } else {
            Value v;
            if (!readAt(m, v, depth + 1)) return false;
            out.items.push_back(std::move(v));
        }
    }
    return sd_bus_message_exit_container(m) >= 0;
}

// Reads one basic value of sd-bus type `type` as a `Wire` and stores it in `field`
// of `out`, which becomes `kind`.
template <class Wire, class Field>
bool readBasic(sd_bus_message* m, char type, Value& out, Value::Kind kind, Field Value::*field) {
    Wire v{};
    if (sd_bus_message_read_basic(m, type, &v) <= 0) return false;
    out.kind = kind;
    out.*field = Field(v);
    return true;
}

bool readAt(sd_bus_message* m, Value& out, int depth) {
    if (depth > kMaxDepth) return false;
    char type = 0;
    const char* contents = nullptr;
    if (sd_bus_message_peek_type(m, &type, &contents) <= 0) return false;
    using Kind = Value::Kind;
    switch (type) {
        case SD_BUS_TYPE_ARRAY:
        case SD_BUS_TYPE_STRUCT:
        case SD_BUS_TYPE_VARIANT:
        case SD_BUS_TYPE_DICT_ENTRY:
            return readContainer(m, type, contents, out, depth);
        case SD_BUS_TYPE_STRING:
        case SD_BUS_TYPE_OBJECT_PATH:
        case SD_BUS_TYPE_SIGNATURE: {
            const char* s = nullptr;
            if (sd_bus_message_read_basic(m, type, &s) <= 0) return false;
            out.kind = Kind::string;
            out.text = s ? s : "";
            return true;
        }
        case SD_BUS_TYPE_BOOLEAN:
            return readBasic<int>(m, type, out, Kind::boolean, &Value::b);
        case SD_BUS_TYPE_DOUBLE:
            return readBasic<double>(m, type, out, Kind::real, &Value::d);
        case SD_BUS_TYPE_BYTE:
            return readBasic<std::uint8_t>(m, type, out, Kind::unsignedInt, &Value::u);
        case SD_BUS_TYPE_UINT16:
            return readBasic<std::uint16_t>(m, type, out, Kind::unsignedInt, &Value::u);
        case SD_BUS_TYPE_UINT32:
            return readBasic<std::uint32_t>(m, type, out, Kind::unsignedInt, &Value::u);
        case SD_BUS_TYPE_UINT64:
            return readBasic<std::uint64_t>(m, type, out, Kind::unsignedInt, &Value::u);
        case SD_BUS_TYPE_INT16:
            return readBasic<std::int16_t>(m, type, out, Kind::signedInt, &Value::i);
        case SD_BUS_TYPE_INT32:
        case SD_BUS_TYPE_UNIX_FD:
            return readBasic<std::int32_t>(m, type, out, Kind::signedInt, &Value::i);
        case SD_BUS_TYPE_INT64:
            return readBasic<std::int64_t>(m, type, out, Kind::signedInt, &Value::i);
        default:
            return sd_bus_message_skip(m, nullptr) >= 0;
    }
}

}  // namespace

bool read(sd_bus_message* message, Value& out) {
    out = Value{};
    return readAt(message, out, 0);
}

}  // namespace quorvel::dbus
