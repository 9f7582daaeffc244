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

bool readAt(sd_bus_message* m, Value& out, int depth) {
    if (depth > kMaxDepth) return false;
    char type = 0;
    const char* contents = nullptr;
    if (sd_bus_message_peek_type(m, &type, &contents) <= 0) return false;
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
            out.kind = Value::Kind::string;
            out.text = s ? s : "";
            return true;
        }
        case SD_BUS_TYPE_BOOLEAN: {
            int v = 0;
            if (sd_bus_message_read_basic(m, type, &v) <= 0) return false;
            out.kind = Value::Kind::boolean;
            out.b = v != 0;
            return true;
        }
        case SD_BUS_TYPE_DOUBLE: {
            double v = 0;
            if (sd_bus_message_read_basic(m, type, &v) <= 0) return false;
            out.kind = Value::Kind::real;
            out.d = v;
            return true;
        }
        case SD_BUS_TYPE_BYTE: {
            std::uint8_t v = 0;
            if (sd_bus_message_read_basic(m, type, &v) <= 0) return false;
            out.kind = Value::Kind::unsignedInt;
            out.u = v;
            return true;
        }
        case SD_BUS_TYPE_UINT16: {
            std::uint16_t v = 0;
            if (sd_bus_message_read_basic(m, type, &v) <= 0) return false;
            out.kind = Value::Kind::unsignedInt;
            out.u = v;
            return true;
        }
        case SD_BUS_TYPE_UINT32: {
            std::uint32_t v = 0;
            if (sd_bus_message_read_basic(m, type, &v) <= 0) return false;
            out.kind = Value::Kind::unsignedInt;
            out.u = v;
            return true;
        }
        case SD_BUS_TYPE_UINT64: {
            std::uint64_t v = 0;
            if (sd_bus_message_read_basic(m, type, &v) <= 0) return false;
            out.kind = Value::Kind::unsignedInt;
            out.u = v;
            return true;
        }
        case SD_BUS_TYPE_INT16: {
            std::int16_t v = 0;
            if (sd_bus_message_read_basic(m, type, &v) <= 0) return false;
            out.kind = Value::Kind::signedInt;
            out.i = v;
            return true;
        }
        case SD_BUS_TYPE_INT32:
        case SD_BUS_TYPE_UNIX_FD: {
            std::int32_t v = 0;
            if (sd_bus_message_read_basic(m, type, &v) <= 0) return false;
            out.kind = Value::Kind::signedInt;
            out.i = v;
            return true;
        }
        case SD_BUS_TYPE_INT64: {
            std::int64_t v = 0;
            if (sd_bus_message_read_basic(m, type, &v) <= 0) return false;
            out.kind = Value::Kind::signedInt;
            out.i = v;
            return true;
        }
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
