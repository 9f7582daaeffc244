#include "platform/linux/shared/secret_schema.h"

namespace quorvel::SecretSchemas {

SecretSchema strings(const char* name, std::initializer_list<const char*> attributes) {
    SecretSchema schema{};
    schema.name = name;
    schema.flags = SECRET_SCHEMA_NONE;
    std::size_t i = 0;
    for (const char* attribute : attributes) {
        if (i + 1 >= std::size(schema.attributes)) break;  // the last entry ends the list
        schema.attributes[i++] = {attribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    }
    schema.attributes[i] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return schema;
}

Attributes attributes(std::initializer_list<std::pair<const char*, const char*>> entries) {
    Attributes table(g_hash_table_new(g_str_hash, g_str_equal));
    for (const auto& [key, value] : entries)
        g_hash_table_insert(table.get(), const_cast<char*>(key), const_cast<char*>(value));
    return table;
}

Value value(ByteView bytes) {
    return Value(secret_value_new(reinterpret_cast<const gchar*>(bytes.data()),
                                  static_cast<gssize>(bytes.size()), "application/octet-stream"));
}

Data bytes(SecretValue* value) {
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    return Data(reinterpret_cast<const std::uint8_t*>(data),
                reinterpret_cast<const std::uint8_t*>(data) + length);
}

std::string failureText(const std::string& what, GError* error) {
    std::string text = what;
    if (error && error->message) text += ": " + std::string(error->message);
    if (error) g_error_free(error);
    return text;
}

}  // namespace quorvel::SecretSchemas
