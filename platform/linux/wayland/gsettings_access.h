#pragma once

// GSettings objects of schemas that may be missing: g_settings_new aborts the process
// on a schema or key that is not installed, so each lookup checks first.

#include <gio/gio.h>

#include <initializer_list>

#include "platform/linux/c_handle.h"

namespace quorvel::wayland {

using Settings = CHandle<GSettings, g_object_unref>;

// The settings of `schemaId` when the schema is installed and has every key in
// `keys`; null otherwise. The object's change notices go to the thread-default main
// context of the calling thread, as with g_settings_new.
Settings settingsWith(const char* schemaId, std::initializer_list<const char*> keys);

}  // namespace quorvel::wayland
