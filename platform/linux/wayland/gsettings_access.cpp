/*
 * Goes from the installed schema source to the schema and then its keys, and builds the settings
 * object only when every step has succeeded.
 */
#include "platform/linux/wayland/gsettings_access.h"

namespace quorvel::wayland {

Settings settingsWith(const char* schemaId, std::initializer_list<const char*> keys) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (source == nullptr) return Settings(nullptr);
    // The source is borrowed, but the lookup returns a reference that this handle must release.
    CHandle<GSettingsSchema, g_settings_schema_unref> schema(
        g_settings_schema_source_lookup(source, schemaId, TRUE));
    if (!schema) return Settings(nullptr);
    for (const char* key : keys)
        if (!g_settings_schema_has_key(schema.get(), key)) return Settings(nullptr);
    return Settings(g_settings_new_full(schema.get(), nullptr, nullptr));
}

}  // namespace quorvel::wayland
